#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peer_keys.h"  // the key names (peer::k...) and their widths

namespace isp {

class Settings;

// Values the device firmware shares with this program.
//
// They only prove a peer genuine, so they are never written into the code and
// never printed or logged: they come from the [peer] table of the settings file,
// and a step that needs one that is missing fails with a status line naming the
// key (never a value). This table is the one place where every key is described.
// data/test-settings.toml holds invented values for tests and the demo.
//
// [peer] numbers
//   key                        width    role
//   scramble_addend            32 bit   the fixed addend of the stuffed-frame scrambler: after
//                                       each byte the state becomes rol3(~state + addend) + byte
//   scrambler_advance          32 bit   added to the scrambler state by the scrambler start
//                                       before the state is announced to a classic loader (0xC4)
//   seed_state                 32 bit   the scrambler state set just before the 8-byte body of
//                                       the seed hand-shake of loader entry
//   random_check_start_8004     8 bit   start value of the random check block, size class 0x8004
//   random_check_start_10004    8 bit   the same for size class 0x10004
//   challenge_mix_start         8 bit   where the rolling value of the group H challenge mix
//                                       starts (the nine rounds over the challenge's eight bytes)
//   challenge_mix_step          8 bit   added to the complement of each mixed byte to give the
//                                       next rolling value of that mix
//   challenge_answer_check      8 bit   the fixed constant of the check byte of each answer frame
//                                       of 95 and 129: check = rotate left by one (constant + byte)
//   speed_frame_check_start     8 bit   start value of the check byte of family 7's speed frame
//   speed_frame_check_addend    8 bit   the constant that check adds with every byte it mixes
//                                       (SpeedFrameCheck, link/entry_checks.h)
//   serial_mix_key             32 bit   the serial-number mix (SerialResponse): xor-ed into the
//                                       device's 32-bit challenge before the rounds
//   serial_mix_addend           8 bit   added, with the round number, to every byte in each round
//   serial_mix_rounds           8 bit   how many rounds the serial-number mix runs
//   region_mix_key             32 bit   the same three for the region mix (RegionResponse), which
//   region_mix_addend           8 bit   answers the challenge of a region write
//   region_mix_rounds           8 bit
//
// [peer] texts
//   transfer_key               16 bytes AES-128 key of the enciphered loader frames, as 32 hex
//                                       digits; a longer key is cut after 16 bytes, a shorter one
//                                       padded with zero bytes
//   reset_guard                 4 bytes the value that guards the reset request of the panels of
//                                       several units (types 166..168): the request is 0xFE, 0x00
//                                       and these four bytes as sent, 8 hex digits; any other
//                                       length is refused
//   protect_value               8 bytes the value a loader of the protection-flag layouts requires
//                                       after 0xA5 to protect its device, as 16 hex digits
//
// [peer.phrase]   loader kind code -> the bytes as sent, in hex. Entry phrases (16 bytes:
// plain text; eight characters each followed by 0xFF; or eight characters of which the first
// four are followed by 0xFF and the last four by 0xFE), jump bodies and reset requests.
// A kind that sends several phrases carries a suffix.
//   "1" "58"                       plain text (the two differ in their last character)
//   "3" "8"                        plain text, upper-case variant for 3, lower-case for 8
//   "5" "34" "99" "231"            18-byte body: 0xFF 0xFF and a 16-character word
//   "6" "57" "9" "66"              0xFF-interleaved
//   "7"                            request phrase of family 7 (answer: [peer.reply] "7")
//   "7.header"                     6-byte header (beginning 0xFF) of the 9-byte speed frame
//   "10" "11" "13" "18"            plain text ("11" is addressed to a terminal adapter)
//   "12" "25" "27" "33" "36" "40" "61" "29" "30" "37" "42"   plain text, cycling entry
//   "17" "31" "32"                 plain text, test phrase entry
//   "19" "56" "104"                0xFF-interleaved; "19.2" plain text, "19.3" 0xFF-interleaved
//   "21" "52" "22" "23" "65"       0xFF-interleaved (table entry)
//   "49" "92"                      0xFF/0xFE-interleaved (table entry)
//   "35" "103" "127"               plain text (table entry); 102 and 123 send no phrase
//   "26" "137" "160" "162" "232" "305" "63" "64"   plain text (seed hand-shake families)
//   "157" "158" "218" "219" "256" "257" "258" "259" "301" "302" "303" "304" "161"
//   "43" "116" "50" "62" "240"     the family's phrase
//   "46"                           18-byte phrase: 0xFF 0xFF and a 16-character text
//   "47" "48"                      15 characters (the low byte of the device type follows)
//   "254" "255"                    0xFF-interleaved
//   "135.a" "135.b" "135.c"        dual-loader entry phrases A, B, C (also for 140, 271, 292)
//   "131"                          18-byte jump body (0xFF 0xFF and a 16-character word) of the
//                                  USB families 131, 144, 154, 191
//   "178" "179"                    reset phrases
//   "95.header" "129.header"       the fixed header in front of each byte of the challenge answer
//                                  (one frame per byte: header, byte, check byte)
//   "87" "96" "98" "130"           short jump commands: a CR or a TAB, then "VG"
//   "<code>" for the group-H kinds (28, 38, 53..55, 67..85, 88..91, 93, 94, 97, 101, 109,
//                                  111..115, 118..122, 124..126, 128, 132..134, 136, 143,
//                                  149..151, 176, 230, 239, 30199): their entry phrase
//
// [peer.reply]    loader kind code -> the reply that proves a module genuine, in hex.
//   "7"                            the answer family 7 gives to its request phrase
//
// Other engine steps add their keys here as they come (the mixes of loader entry).

// A key as the settings file places it: "[peer] scramble_addend", "[peer.phrase] 1".
std::string PeerKeyLabel(std::string_view table, std::string_view key);

// The line a step shows when a value it needs is absent or malformed, e.g.
// "Setting [peer] scramble_addend missing". It names the key, never a value.
std::string PeerMissingText(std::string_view table, std::string_view key);
std::string PeerBadText(std::string_view table, std::string_view key);

// A [peer] number of the given width. On failure returns nullopt and, when
// `error` is given, sets it to the missing/malformed text above.
std::optional<uint32_t> PeerU32(const Settings& s, std::string_view key, std::string* error = nullptr);
std::optional<uint8_t> PeerU8(const Settings& s, std::string_view key, std::string* error = nullptr);

// The 16-byte transfer key (hex text, cut or padded to 16 bytes).
std::optional<std::array<uint8_t, 16>> PeerTransferKey(const Settings& s, std::string* error = nullptr);
// The 8-byte protect value of the protection-flag layouts; any other length is malformed.
std::optional<std::array<uint8_t, 8>> PeerProtectValue(const Settings& s, std::string* error = nullptr);

// The 4-byte guard value of the panels' reset request.
std::optional<std::array<uint8_t, 4>> PeerResetGuard(const Settings& s, std::string* error = nullptr);

// [peer.phrase] / [peer.reply] by key, with the same error texts.
std::optional<std::vector<uint8_t>> PeerPhraseBytes(const Settings& s, std::string_view key,
                                                    std::string* error = nullptr);
std::optional<std::vector<uint8_t>> PeerReplyBytes(const Settings& s, std::string_view key,
                                                   std::string* error = nullptr);

// One value a run needs: its table ("peer", "peer.phrase" or "peer.reply")
// and its key there.
struct PeerKey {
    std::string table;
    std::string key;
};

// Checks, before a run opens its port, that every value it will need is in the
// settings, so that a missing one ends the run before anything is sent. Types
// and ranges were checked when the file was read; presence is what is left.
// False with `error` set to the line of the first missing key
// ("Setting [peer.phrase] 1 missing").
bool CheckPeerKeys(const Settings& s, const std::vector<PeerKey>& keys, std::string& error);

}  // namespace isp
