#pragma once

namespace isp {

struct CommandLine;
class Settings;
class TrafficSink;
class ContainerPreload;

// Runs the program with its main window: creates the QApplication from
// argc/argv, the window and its dialogs, a Session and a Shell, calls
// Shell::FormCreate and Shell::ProgramStart(cmd.words), runs the event loop
// until the window closes or termination is requested, and returns the process
// exit status (Shell::ExitStatus()). `settings` are already loaded. With a
// `traffic` sink, every byte of the device link is logged there. The catalogue
// takes its blocks from `preload` where it read this program's container.
int RunWindowFrontEnd(int argc, char** argv, const CommandLine& cmd, const Settings& settings,
                      TrafficSink* traffic = nullptr, ContainerPreload* preload = nullptr);

}  // namespace isp
