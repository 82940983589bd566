// The expander file server: a control panel that updates the expanders on its
// own bus fetches their firmware files from the program, piece by piece. The
// program serves plain file names from one folder and shows which file is being
// fetched and how much of it.

#include <string>
#include <vector>

#include "core/settings.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "firmware/identification.h"
#include "link/expander_frames.h"
#include "link/tamrs.h"
#include "platform/folder_files.h"
#include "platform/own_executable.h"

namespace isp {

namespace {

// Slots are kept until the run ends, so this is also how many different names one run can take in,
// names that failed to load included.
constexpr size_t kFileSlots = 24;
constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
constexpr uint32_t kServerBaud = 115200;
constexpr uint32_t kIdleTimeoutMs = 10000;
constexpr size_t kMaxRequestBytes = 255;
constexpr size_t kRecordAt = 64;
// Must be at least kRecordAt plus kVersionRecordSize, because the version record is copied out of
// the file data with no other length check.
constexpr size_t kRecordFilesFrom = 384;
constexpr size_t kNameColumn = 35;
// Up to this many bytes the display stays at 0%. The same test keeps an empty file away from the
// division by its size, since its served count stays 0.
constexpr uint32_t kPercentFromBytes = 256;

enum class SlotStatus : uint8_t { Loaded = 0, TooLarge = 1, NotFound = 2 };

// One file the panel asked for in this server run. The store grows per file,
// up to kFileSlots files of at most kMaxFileBytes each.
struct FileSlot {
    std::string name;
    uint32_t size = 0;
    // Sum of the lengths asked for, capped at the size. A piece requested twice counts twice, so
    // this is a progress figure and not a record of which bytes went out.
    uint32_t served = 0;
    SlotStatus status = SlotStatus::Loaded;
    std::vector<uint8_t> data;
};

// Decimal digits the sizes are shown with: enough for the largest firmware file.
int DigitWidth(uint64_t largest) {
    int width = 3;
    // For 70000 the limit goes 999, 9999, 99999 and the width 3, 4, 5. The result stays between 3
    // and 8.
    for (uint64_t limit = 999; largest > limit && width < 8; limit = limit * 10 + 9) ++width;
    return width;
}

std::string RightAligned(uint32_t v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
    return s;
}

// A name from the panel as it may be shown: control characters become '?'.
std::string Printable(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return s;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Each turn of the loop handles one request: collect its bytes, decode it, find or load the slot
// for the name, answer, then update the progress. The loop ends on an abort, and the exit code
// then depends on whether any reply carried data.
Place ProgrammingRun::ServeExpanderFiles() {
    if (!OpenAt(kServerBaud)) {
        Add(ctx_.rs.OpenFailure());
        run_.SetResult(kExitPortFailed);
        if (run_.ExitWhenDone) s_.app.terminationRequested = true;
        return Place::EndOfRun;
    }
    std::string folder = ctx_.settings.FileServerFolder();
    if (folder.empty()) folder = FolderOf(ctx_.exe.Path());

    std::vector<FileSlot> slots;
    slots.reserve(kFileSlots);
    panel_.AMclear();
    Add("File server for updating VALTRIX 2 expanders");
    const int width = DigitWidth(LargestFolderFile(folder, ".gcd"));
    s_.link.ExpectFFPrefix = false;
    std::string lastName;
    bool servedAny = false;

    while (!Aborted()) {
        run_.TimeoutMs = kIdleTimeoutMs;
        // A request has no end mark here: it is whatever arrived until ReceiveByte gave nothing
        // more, or 255 bytes. Bytes that do not decode are dropped without a reply.
        std::vector<uint8_t> request;
        uint8_t b;
        while (request.size() < kMaxRequestBytes && link_.ReceiveByte(b)) request.push_back(b);
        link_.TickTimers();
        const auto r = DecodeFileRequest(request);
        if (!r) continue;

        bool fresh = false;
        // Requests in a row for one file share a single panel line. The order A, B, A gives three
        // lines, as only the last name is remembered.
        if (r->name != lastName) {
            lastName = r->name;
            Add(Printable(r->name));
            fresh = true;
        }
        FileSlot* slot = nullptr;
        for (FileSlot& f : slots)
            if (f.name == r->name) {
                slot = &f;
                break;
            }
        // Coming back to an earlier file restarts its progress, but its data still comes from the
        // slot. A file changed in the folder during the run is not read again.
        if (slot && fresh) slot->served = 0;
        if (!slot) {
            if (slots.size() >= kFileSlots) {
                Status("no space in buffer", 4, kAttrNormal);
                link_.SendFrame(std::string(1, static_cast<char>(kFileServerCommand)) + std::string(8, '\0'), 0);
                continue;
            }
            slot = &slots.emplace_back();
            // The slot is filled in even when the read fails, so a repeated request for a missing
            // or oversized file finds the stored status and does not go to the folder again.
            slot->name = r->name;
            // Only a plain name of a regular file in the folder is ever opened.
            const FolderRead read = IsPlainFileName(r->name)
                                        ? ReadFolderFile(folder, r->name, kMaxFileBytes, slot->data)
                                        : FolderRead::NotFound;
            if (read == FolderRead::TooLarge) {
                Status("no space in buffer", 4, kAttrNormal);
                slot->status = SlotStatus::TooLarge;
                slot->data.clear();
                // The failure has just been shown; leaving this set would make the switch below
                // show it a second time.
                fresh = false;
            } else if (read == FolderRead::NotFound) {
                Status("not found", 4, kAttrNormal);
                slot->status = SlotStatus::NotFound;
                slot->data.clear();
                fresh = false;
            } else {
                slot->size = static_cast<uint32_t>(slot->data.size());
            }
        }
        if (fresh) {
            if (slot->size >= kRecordFilesFrom) {
                RecordNames names;
                const std::string record(reinterpret_cast<const char*>(slot->data.data()) + kRecordAt,
                                         kVersionRecordSize);
                const Identity id = ParseVersionRecord(record, names);
                std::string text(id.Version.Text());
                for (char& c : text)
                    if (static_cast<unsigned char>(c) < 32) c = '?';
                while (!text.empty() && text.back() == ' ') text.pop_back();
                if (id.Version.Kind() == VersionKind::Recorded) {
                    std::string line = Printable(r->name);
                    if (line.size() < kNameColumn) line.resize(kNameColumn, ' ');
                    panel_.AMrep(line + "v" + text);
                }
            }
            switch (slot->status) {
                case SlotStatus::TooLarge: Status("no space in buffer", 4, kAttrNormal); break;
                case SlotStatus::NotFound: Status("not found", 4, kAttrNormal); break;
                case SlotStatus::Loaded: Status(std::to_string(slot->size) + " bytes", 4, kAttrNormal); break;
            }
        }
        const std::string reply = BuildFileReply(*r, slot->size, slot->data);
        link_.SendFrame(reply, 0);
        // Nine bytes are the command and eight more without file data, as in the empty reply
        // above, so only a longer reply counts as a file handed out.
        servedAny = servedAny || reply.size() > 9;
        if (r->length != 0 && slot->status == SlotStatus::Loaded) {
            // The sum is taken in 64 bits so that it cannot wrap, then held at the file size
            // because a request may reach past the end.
            const uint64_t served = uint64_t{slot->served} + r->length;
            slot->served = static_cast<uint32_t>(served > slot->size ? slot->size : served);
            const uint32_t percent =
                slot->served <= kPercentFromBytes ? 0 : static_cast<uint32_t>(uint64_t{slot->served} * 100 / slot->size);
            Status(std::to_string(percent) + "% of " + RightAligned(slot->size, width) + " bytes", 4, kAttrNormal);
        }
    }
    ctx_.rs.RSdone();
    // A server run that handed out no file has updated nothing.
    run_.ExitCode = servedAny ? kExitUpdated : 0;
    run_.TimeoutMs = 0;
    return Place::EndOfRun;
}

}  // namespace isp
