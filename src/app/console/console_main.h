#pragma once

namespace isp {

struct CommandLine;
class Settings;
class TrafficSink;
class ContainerPreload;

// Runs the program without a window: status lines on standard output, questions
// on the terminal (or answered No when there is none), Ctrl+C and SIGTERM as
// Stop. Runs the program start; when it started no run itself and did not end
// the program, runs the Program command once. Prints "exit code 0x...." last and
// returns the process exit status (the low byte of the exit code). With a
// `traffic` sink, every byte of the device link is logged there. The catalogue
// takes its blocks from `preload` where it read this program's container.
int RunConsoleFrontEnd(int argc, char** argv, const CommandLine& cmd, const Settings& settings,
                       TrafficSink* traffic = nullptr, ContainerPreload* preload = nullptr);

// --info: the program start without a run (no port, no mode), then the lines of
// the Info command on standard output; what the start itself says (a catalogue
// warning, say) goes to standard error. Returns 0, or 1 when the start ended the
// program (a catalogue error).
int RunConsoleInfo(int argc, char** argv, const Settings& settings, ContainerPreload* preload = nullptr);

}  // namespace isp
