/*
 * Reads one regular file of a folder whole into memory, within a size limit, and finds the longest
 * file with a given suffix. Both functions work relative to an opened directory and pass over
 * symbolic links and anything else that is not a regular file. ReadFolderFile leaves its output
 * empty unless it returns Ok.
 */
#include "platform/folder_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace isp {

namespace {

// Closes its descriptor on every return path; copying is disabled because two owners would close
// the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    name = name.substr(name.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}

}  // namespace

FolderRead ReadFolderFile(const std::string& folder, std::string_view name, size_t maxBytes,
                          std::vector<uint8_t>& out) {
    out.clear();
    // The caller checks the name; a separator here would still leave the folder.
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        name == "." || name == "..")
        return FolderRead::NotFound;
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return FolderRead::NotFound;
    // Non-blocking: opening a FIFO for reading must not wait for a writer.
    Fd fd(::openat(dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return FolderRead::NotFound;
    struct stat st {};
    // Checks the descriptor already open, so type and size belong to the very file read below,
    // even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FolderRead::NotFound;
    // Comes before the resize, so maxBytes also bounds the memory taken.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return FolderRead::TooLarge;
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may return fewer bytes than asked for or be interrupted by a signal. A file that
    // shrank ends the loop early and counts as NotFound; one that grew is read up to the size seen
    // above.
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != out.size()) {
        out.clear();
        return FolderRead::NotFound;
    }
    return FolderRead::Ok;
}

uint64_t LargestFolderFile(const std::string& folder, std::string_view suffix) {
    DIR* d = ::opendir(folder.c_str());
    // A folder that cannot be opened gives 0, the same as one without a match.
    if (!d) return 0;
    uint64_t largest = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!EndsWithNoCase(name, suffix)) continue;
        struct stat st {};
        // The link itself is examined, not its target, so a symbolic link fails the regular-file
        // test, as a directory does.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (static_cast<uint64_t>(st.st_size) > largest) largest = static_cast<uint64_t>(st.st_size);
    }
    ::closedir(d);
    return largest;
}

}  // namespace isp
