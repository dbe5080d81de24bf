// A library with the four exports of a plug-in; each returns its own number so a test can tell
// that every variable was bound to the right export.

extern "C" {
__attribute__((visibility("default"))) int WS_Initialize() {
    return 1;
}
__attribute__((visibility("default"))) int WS_Execute() {
    return 2;
}
__attribute__((visibility("default"))) int WS_ExecuteEx() {
    return 3;
}
__attribute__((visibility("default"))) int WS_Shutdown() {
    return 4;
}
}
