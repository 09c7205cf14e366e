#pragma once

// The service program's entry point, apart from which service it runs:
// module identity, loggers, the one command-line argument, and the last-chance
// report of errors that escape everything else.

#include <functional>
#include <memory>

#include "headTracking/service/server/serviceFramework.h"

namespace tarsin::head::service {

using ServiceFactory = std::function<std::unique_ptr<WindowsServiceFrameworkDelegate>()>;

// The whole of main. Signals that stop a service (SIGINT, SIGTERM, SIGHUP)
// are blocked before any thread starts when the program runs a service.
int RunProgram(int argc, char** argv, const ServiceFactory& makeService);

// No argument: run under the dispatcher; "install", "deinstall", "start",
// "stop", "runWoCtrl"; anything else (or more than one argument) prints the
// usage and gives 1.
int DispatchCommand(int argc, char** argv, const ServiceFactory& makeService);

void PrintUsage(const char* program);

// Both name the logger after the module and make it the default one.
void CreateConsoleLogger();
// <program data>/Tarsin/headTrackingService/<local start time>.txt
void CreateFileLogger();

}  // namespace tarsin::head::service
