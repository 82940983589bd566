// isp-window-shot: the picture of the main window for the README. Runs the
// window front end without a display (Qt's offscreen platform) carrying one
// image, firmware 1.07 for a type-1 control panel, and updates isp-devsim's
// panel holding 1.05 as "3 AUTO" does (the run starts at once, asks nothing and
// leaves the window open); then saves the window as it stands to a PNG file.
//
//   isp-window-shot OUT.png [--settings=FILE]
//
// isp-devsim is taken from beside this program; the settings default to
// data/test-settings.toml of the source tree it was built from. The build's
// "screenshot" target writes docs/main-window.png with it.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/window/image_button.h"
#include "app/window/window_front_end.h"
#include "core/settings.h"
#include "firmware/container_format.h"
#include "firmware/container_writer.h"
#include "platform/clock.h"
#include "platform/own_executable.h"
#include "platform/qt/qt_serial_backend.h"
#include "sim/classic_loader.h"

namespace {

namespace fs = std::filesystem;

// A program file of a few bytes carrying one block.
class CarryingFile final : public isp::OwnExecutable {
public:
    CarryingFile(std::string path, const std::vector<uint8_t>& image) : path_(std::move(path)) {
        std::vector<uint8_t> bytes(kProgramBytes, 0x90);
        const auto block = isp::BuildBlock(isp::kKindSized, image);
        bytes.insert(bytes.end(), block.begin(), block.end());
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    std::string Path() override { return path_; }
    uint64_t ImageEnd() override { return kProgramBytes; }

private:
    static constexpr size_t kProgramBytes = 64;
    std::string path_;
};

// isp-devsim playing the panel; its terminal's path, or "" when it did not start.
std::string StartDevice(const std::string& devsim, const std::string& settings, pid_t& pid, int& in) {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return {};
    pid = ::fork();
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        const std::string s = "--settings=" + settings;
        ::execl(devsim.c_str(), devsim.c_str(), s.c_str(), "--device=classic", "--type=1", "--firmware-version=1.05",
                nullptr);
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in = inPipe[1];
    std::string path;
    char c;
    pollfd p{outPipe[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(outPipe[0], &c, 1) == 1 && c != '\n') path += c;
    ::close(outPipe[0]);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string out, settingsFile = ISP_SOURCE_DIR "/data/test-settings.toml";
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--settings=", 0) == 0) settingsFile = a.substr(11);
        else if (out.empty() && a.rfind("--", 0) != 0) out = a;
        else usage = true;
    }
    if (out.empty() || usage) {
        std::fprintf(stderr, "usage: isp-window-shot OUT.png [--settings=FILE]\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ISP"));
    isp::InitWindowResources();

    const fs::path dir = fs::temp_directory_path() / ("isp-window-shot-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string devsim = (fs::path(isp::FileExecutable().Path()).parent_path() / "isp-devsim").string();
    pid_t device = -1;
    int deviceIn = -1;
    const std::string port = StartDevice(devsim, settingsFile, device, deviceIn);
    int status = 1;
    if (port.rfind("/dev/", 0) != 0) {
        std::fprintf(stderr, "isp-window-shot: %s did not start\n", devsim.c_str());
    } else {
        std::ifstream in(settingsFile);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const size_t ports = text.find("[ports]\n");
        if (ports != std::string::npos) text.insert(ports + 8, "COM3 = \"" + port + "\"\n");
        const std::string local = (dir / "settings.toml").string();
        std::ofstream(local) << text;

        isp::Settings settings;
        std::string error;
        if (!settings.LoadFile(local, error)) {
            std::fprintf(stderr, "isp-window-shot: %s\n", error.c_str());
        } else {
            CarryingFile exe((dir / "isp").string(), isp::sim::MakeClassicFirmware(*isp::sim::LoaderLayoutFor(0x8004),
                                                                                     1, "1.07", 255, 7));
            isp::SteadyClock clock;
            isp::QtSerialBackend serial;
            isp::WindowFrontEnd front(settings, clock, serial, exe, nullptr);
            front.Start({"3", "AUTO"});  // the whole run happens here
            QApplication::processEvents();
            if (front.form.grab().save(QString::fromStdString(out))) {
                std::printf("%s: the main window after exit code 0x%04X\n", out.c_str(),
                            static_cast<unsigned>(front.shell.ExitCode()));
                status = 0;
            } else {
                std::fprintf(stderr, "isp-window-shot: cannot write %s\n", out.c_str());
            }
        }
    }
    if (deviceIn >= 0) ::close(deviceIn);
    if (device > 0) ::waitpid(device, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
