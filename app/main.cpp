// KRXPluginHost: the program entry. Wires the libraries together in the order of program start,
// runs the main loop until asked to end, and tears everything down in order.

#include "host/U_PluginHost.h"
#include "krx_version.h"
#include "logging/U_LogFile.h"
#include "platform/Signals.h"
#include "platform/SingleInstance.h"
#include "support/U_MainThread.h"
#include "web/U_HttpThread.h"
#include "web/U_InitSSL.h"
#include "web/U_NetDiagnostics.h"
#include "web/U_WebServer.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view Category = "PluginHost";
constexpr std::uint8_t LogError = 0;
constexpr std::uint8_t LogWarning = 1;
constexpr std::uint8_t LogProgress = 2;

// After a start the servers get this long to listen (ten ticks of 100 ms) before the start
// counts as failed.
constexpr std::chrono::milliseconds ServerStartWait{1000};
// At the end, connection threads still serving get this long to finish their request.
constexpr std::chrono::milliseconds ConnectionDrainWait{2000};

struct TCommandLine {
    bool Headless = false;
    bool Help = false;
    bool Version = false;
    // Everything that is not one of our options: handed to a running instance.
    std::vector<std::string> Arguments;
};

// Our own options are taken by the process that reads them; they are never handed over, so
// "KRXPluginHost --headless exit" ends a running instance too.
TCommandLine ParseCommandLine(int argc, char** argv) {
    TCommandLine Line;
    for (int I = 1; I < argc; ++I) {
        const std::string_view Arg = argv[I];
        if (Arg == "--headless") {
            Line.Headless = true;
        } else if (Arg == "--help" || Arg == "-h") {
            Line.Help = true;
        } else if (Arg == "--version") {
            Line.Version = true;
        } else {
            Line.Arguments.emplace_back(Arg);
        }
    }
    return Line;
}

void PrintUsage() {
    std::cout << "Usage: KRXPluginHost [--headless] [exit]\n"
                 "\n"
                 "Serves the plug-in library to web pages on two loopback ports (HTTP and HTTPS).\n"
                 "One instance runs per user; a later start hands its arguments to it and ends.\n"
                 "\n"
                 "  exit         end the running instance (when none runs, end at once)\n"
                 "  --headless   run without a window (pages from domains not listed in the\n"
                 "               settings file are refused)\n"
                 "  --version    print the version and end\n"
                 "  --help       print this text and end\n"
                 "\n"
                 "Settings: KRXPluginHost.ini beside the program, else\n"
                 "~/.config/KRX/KRXPlugin/KRXPluginHost.ini. SIGINT or SIGTERM end the program.\n";
}

// A later start handed its arguments over (main thread).
void OnOtherInstance(const std::vector<std::string>& Arguments) {
    if (!Arguments.empty() && Arguments.front() == "exit") {
        WriteLog(nullptr, "Exit requested by another instance", LogProgress, Category);
        MainThread().Terminate();
        return;
    }
    // Without a window there is nothing to show; the start is noted.
    WriteLog(nullptr, "Another instance was started", LogProgress, Category);
}

// One step of the start; a failed step does not stop the others.
bool CheckStartStep(bool Ok, std::string_view What) {
    if (!Ok) {
        WriteLog(nullptr, std::string("Start step failed: ") + std::string(What), LogError,
                 Category);
        std::cerr << "KRXPluginHost: " << What << " failed (see the log)\n";
    }
    return Ok;
}

// The four start steps, then the wait for the servers and the save of the settings.
void StartHost() {
    CheckStartStep(HostNameResolves(), "resolving " + std::string(PluginHostName));
    CheckStartStep(OpenSSLLoaded(), "loading the TLS library");
    CheckStartStep(Host->LoadPlugin(), "loading the plug-in library");
    // TLS material named in the settings file replaces the built-in one.
    SetTLSSettings(LoadTLSSettings(Host->Settings().IniFileName()));
    CheckStartStep(Host->StartServers(), "starting the servers");

    if (WaitWhileServing([] { return Host->ServersRunning(); }, ServerStartWait)) {
        try {
            Host->Settings().SaveSettings();
        } catch (const std::exception& E) {
            WriteLogException(Host.get(), "Saving settings", E, Category);
        }
        std::cout << "KRX Plugin Host runs: HTTP port " << Host->Settings().Server_RPC().Port()
                  << ", HTTPS port " << Host->Settings().Server_SSL().Port() << std::endl;
    } else {
        WriteLog(Host.get(), "Servers not running", LogError, Category);
        std::cerr << "KRXPluginHost: the servers are not running (see the log)" << std::endl;
    }
}

// Program end, in order: both listeners, the library, the connection threads still serving,
// then the host object.
void StopHost() {
    Host->StopServers();
    Host->UnloadPlugin();
    // The connection threads use the host (its domain list, its status): they are finished
    // before it goes. A request still under way gets a moment to complete.
    WaitWhileServing([] { return ServerThreads().Count() == 0; }, ConnectionDrainWait);
    CleanupServerThreads();
    Host.reset();
}

int Run(const TCommandLine& Line) {
    // Module start, before the entry point proper: the log first, so that everything after it
    // can write; then the TLS module, the network checks, the connection list and the three
    // request handlers.
    CreateHostLog();
    InitSSLModule();
    LogNetDiagnostics();
    WebServerModuleStart();
    RegisterStatusPage();

    int ExitCode = 0;
    {
        krx::platform::TSingleInstance Instance(ExeFileName());
        const auto Started = Instance.Start(Line.Arguments, [](std::vector<std::string> Args) {
            QueueOnMainThread([Args = std::move(Args)] { OnOtherInstance(Args); });
        });
        using TResult = krx::platform::TSingleInstance::TStartResult;
        if (Started == TResult::sirHandedOver || Started == TResult::sirOtherFailed) {
            WriteLog(nullptr, "Another instance is running! Exiting...", LogProgress, Category);
            if (Started == TResult::sirOtherFailed) {
                WriteLog(nullptr, "The running instance did not take the arguments", LogError,
                         Category, Instance.ErrorText());
                std::cerr << "KRXPluginHost: another instance runs but did not answer: "
                          << Instance.ErrorText() << std::endl;
                ExitCode = 1;
            }
        } else if (!Line.Arguments.empty() && Line.Arguments.front() == "exit") {
            // Meant for a running instance; there is none, and starting one would be the
            // opposite of what was asked.
            WriteLog(nullptr, "No running instance to end", LogProgress, Category);
            Instance.Stop();
        } else {
            if (Started == TResult::sirFailed) {
                // Running twice is the lesser harm than not running at all.
                WriteLog(nullptr, "Single-instance check failed", LogWarning, Category,
                         Instance.ErrorText());
            }
            if (!Line.Headless) {
                WriteLog(nullptr, "No window in this build: running headless", LogProgress,
                         Category);
            }
            krx::platform::TTerminationSignals Signals;
            if (!Signals.Start([](int) { MainThread().Terminate(); })) {
                WriteLog(nullptr, "Termination signals not watched", LogWarning, Category);
            }
            // No confirmation handler is bound without a window: pages from domains not in the
            // settings are refused.
            Host = std::make_unique<TPluginHost>();
            StartHost();
            MainThread().Run();

            Instance.StopReceiving();
            StopHost();
            Instance.Stop();
            Signals.Stop();
        }
    }
    WebServerModuleEnd();
    DoneSSLModule();
    MainThread().Close();
    DestroyHostLog();
    return ExitCode;
}

} // namespace

int main(int argc, char** argv) {
    const TCommandLine Line = ParseCommandLine(argc, argv);
    if (Line.Help) {
        PrintUsage();
        return 0;
    }
    if (Line.Version) {
        std::cout << "KRXPluginHost " << KRX_VERSION_TEXT << std::endl;
        return 0;
    }
    krx::platform::IgnoreBrokenPipe();
    DefaultMainThreadLoop().BindToCurrentThread();
    SetCallErrorHandler(
        [](const std::exception& E) { WriteLogException(nullptr, "Queued call", E, Category); });
    try {
        return Run(Line);
    } catch (const std::exception& E) {
        WriteLogException(nullptr, "KRXPluginHost", E, Category);
        std::cerr << "KRXPluginHost: " << E.what() << std::endl;
        DestroyHostLog();
        return 1;
    }
}
