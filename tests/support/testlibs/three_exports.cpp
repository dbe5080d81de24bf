// A library that lacks "WS_ExecuteEx": binding the four plug-in exports from it must fail.

extern "C" {
__attribute__((visibility("default"))) int WS_Initialize() {
    return 11;
}
__attribute__((visibility("default"))) int WS_Execute() {
    return 12;
}
__attribute__((visibility("default"))) int WS_Shutdown() {
    return 14;
}
}
