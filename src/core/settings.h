#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace isp {

// The settings file (TOML). It holds the COM aliases, the factory marker path and
// access code, the container start, the USB vendor identifier, and the values
// shared with the device firmware ([peer]). Shared values and the access code have
// no built-in defaults and are never printed: this class offers no way to dump
// them, and error messages name keys, never values.
class Settings {
public:
    // The file to read, in this order: the --settings option, $ISP_SETTINGS,
    // isp.toml beside the executable, $XDG_CONFIG_HOME/isp/isp.toml (or
    // ~/.config/isp/isp.toml). Empty when none of them exists.
    static std::string FindFile(const std::string& optionPath, const std::string& exeDir);

    // Loads a file or a text. On failure returns false and sets `error` to a
    // message naming the file, and the line and key where there is one; the
    // settings are then left empty. No message ever holds a value of the file,
    // nor the TOML parser's own text (which quotes what it could not read).
    //
    // Every value is checked for its type and range here: numbers of [peer]
    // against their widths (core/peer_keys.h), hex texts for their digits,
    // phrases and replies for at least one byte, the access code for its 9
    // characters.
    //
    // LoadFile reads regular files only, without ever blocking (a FIFO, a
    // directory or a device is refused), and refuses a file that holds [peer]
    // or [factory] values while others than its owner and group can read it, or
    // others than its owner can write it.
    bool LoadFile(const std::string& path, std::string& error);
    bool LoadText(std::string_view text, const std::string& sourceName, std::string& error);

    // A settings file is never longer than this; a longer one is refused unread.
    static constexpr size_t kMaxFileBytes = 1 << 20;

    const std::string& SourcePath() const { return source_; }

    // "COM3" -> the [ports] alias, else /dev/ttyS2; any other name stays as it is.
    std::string ResolvePort(const std::string& name) const;
    const std::map<std::string, std::string>& PortAliases() const { return ports_; }

    std::string FactoryMarkerFile() const { return markerFile_; }
    const std::optional<std::string>& FactoryAccessCode() const { return accessCode_; }

    // nullopt = "auto": the end of the executable image.
    std::optional<uint64_t> ContainerStart() const { return containerStart_; }

    uint16_t UsbVendorId() const { return usbVendorId_; }
    // How USB HID devices are reached: "hidraw" (the default, the machine's
    // devices) or "socket:PATH" (devices a simulator serves on that socket).
    const std::string& UsbBackend() const { return usbBackend_; }

    // [file_server] folder: the one folder the expander file server serves
    // files from; empty (the default) = the folder of the program itself.
    const std::string& FileServerFolder() const { return fileServerFolder_; }

    // [peer] values. Numbers are unsigned; text values as written; phrases and
    // replies ([peer.phrase], [peer.reply]) are hex strings returned as bytes.
    std::optional<uint64_t> PeerNumber(std::string_view key) const;
    std::optional<std::string> PeerText(std::string_view key) const;
    std::optional<std::vector<uint8_t>> PeerBytes(std::string_view key) const;  // hex text -> bytes
    std::optional<std::vector<uint8_t>> PeerPhrase(std::string_view kind) const;
    std::optional<std::vector<uint8_t>> PeerReply(std::string_view kind) const;
    // The keys present in one [peer] table: "peer" (numbers and texts),
    // "peer.phrase" or "peer.reply". Names only; the values stay behind the
    // accessors above.
    std::vector<std::string> PeerKeys(std::string_view table) const;

    // The factory marker file holds exactly this many bytes.
    static constexpr size_t kAccessCodeBytes = 9;

private:
    void Clear();

    std::string source_;
    std::map<std::string, std::string> ports_;
    std::string markerFile_ = "/etc/isp/factory.cfg";
    std::optional<std::string> accessCode_;
    std::optional<uint64_t> containerStart_;
    uint16_t usbVendorId_ = 0;
    std::string usbBackend_ = "hidraw";
    std::string fileServerFolder_;
    std::map<std::string, uint64_t, std::less<>> peerNumbers_;
    std::map<std::string, std::string, std::less<>> peerTexts_;
    std::map<std::string, std::vector<uint8_t>, std::less<>> phrases_;
    std::map<std::string, std::vector<uint8_t>, std::less<>> replies_;
    bool holdsSharedValues_ = false;  // the file has [peer] or [factory] values
};

// Parses hex digits (blanks allowed between bytes) into bytes; nullopt when malformed.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view hex);

}  // namespace isp
