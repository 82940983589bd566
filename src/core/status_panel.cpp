/*
 * Keeps the text, colours and progress of a small status panel and tells an optional view and an
 * optional event listener about changes. AMinit derives the colours and calls AMclear, which sizes
 * the panel; lines can be written only once that has given it at least one row. AMadd, AMrep and
 * AMins share WriteLine, while AMstatus and AMprogress overwrite the right end of the current
 * line. Lines count from 1 for the view and from 0 in the array.
 */
#include "core/status_panel.h"

#include <algorithm>

namespace isp {

namespace {
uint32_t Channel(uint32_t c, int i) { return (c >> (8 * i)) & 0xFF; }
std::string CutBeforeColon(std::string s) {
    size_t p = s.find(':');
    if (p != std::string::npos) s.resize(p);
    return s;
}
}  // namespace

void TAMStatus::AMinit() {
    mask_ = 0;
    // Mixes seven parts face with one part text colour per channel: face 0xF0 and text 0 give
    // 0xD2. The sum cannot pass 255, so no channel spills into the next.
    for (int i = 0; i < 3; ++i) mask_ |= (((7 * Channel(face_, i) + Channel(textColour_, i)) >> 3) & 0xFF) << (8 * i);
    // A light button face washes the pure primaries out; use darker ones there.
    bool light = Channel(face_, 0) + Channel(face_, 1) + Channel(face_, 2) > 672;
    uint32_t v = light ? 0xD0 : 0xFF;
    red_ = v;
    green_ = v << 8;
    blue_ = v << 16;
    // Comes last because it makes the view redraw, and the colours have to be set by then.
    AMclear();
}

void TAMStatus::AMclear() {
    statusText_.clear();
    int w = 672, h = 240;
    if (view_) {
        view_->MeasureCell(charWidth_, charHeight_);
        view_->PanelSize(w, h);
    }
    // Keeps the divisions below from dividing by zero when no usable cell size was measured.
    if (charWidth_ <= 0) charWidth_ = 1;
    if (charHeight_ <= 0) charHeight_ = 1;
    panelWidth_ = w;
    columns_ = std::min(w / charWidth_, kMaxColumns);
    rows_ = std::min(h / charHeight_, kMaxRows);
    for (int i = 0; i < rows_; ++i) lines_[static_cast<size_t>(i)] = StatusLine{};
    lineCount_ = 0;
    plainLine_ = 0;
    if (view_ && rows_ > 0) view_->Redrawn(1, rows_);
}

void TAMStatus::AMadd(std::string_view text) { WriteLine(text, 0); }
void TAMStatus::AMrep(std::string_view text) { WriteLine(text, 1); }
void TAMStatus::AMins(std::string_view text) { WriteLine(text, 2); }

void TAMStatus::WriteLine(std::string_view text, int mode) {
    if (rows_ <= 0) return;
    statusText_.clear();
    if (mode == 0) {
        ++linesStarted_;
        if (lineCount_ < rows_) {
            ++lineCount_;
        } else {
            // A full panel scrolls up by one; the last line is then overwritten below.
            for (int i = 1; i < rows_; ++i) lines_[static_cast<size_t>(i - 1)] = lines_[static_cast<size_t>(i)];
        }
    }
    if (lineCount_ == 0) lineCount_ = 1;  // replace/extend on an empty panel: use line 1
    std::string t;
    // Extends the unpadded text, not the visible line, so padding, status words and percentages do
    // not end up in the middle.
    if (mode == 2) t = currentText_;
    t.append(text);
    if (t.size() > 255) t.resize(255);
    currentText_ = t;
    std::string padded = t;
    if (padded.size() < static_cast<size_t>(columns_)) padded.resize(static_cast<size_t>(columns_), ' ');
    StatusLine& line = lines_[static_cast<size_t>(lineCount_ - 1)];
    line.text = padded.substr(0, static_cast<size_t>(columns_));
    line.attr.fill(0);
    plainLine_ = 0;
    // Lets the first progress report of a new line through, even 0%: 0 - (-100) reaches any step
    // up to 100.
    lastPercent_ = -100;
    if (view_) view_->Redrawn(1, rows_);
    SetTitle(caption_ + " - " + CutBeforeColon(padded));
    if (events_)
        events_->OnLine(mode == 0 ? Events::LineWrite::Add : mode == 1 ? Events::LineWrite::Replace
                                                                       : Events::LineWrite::Extend,
                        currentText_);
}

void TAMStatus::AMstatus(std::string_view word, int minWidth, uint8_t attribute) {
    if (lineCount_ == 0) return;
    statusText_ = std::string(word);
    std::string w(word.substr(0, std::min(word.size(), static_cast<size_t>(columns_))));
    // The word is padded on the left to minWidth, then until two blanks lead it, but never past
    // the panel width: "OK" with minWidth 0 takes four columns.
    size_t cols = static_cast<size_t>(columns_);
    while (w.size() < cols && w.size() < static_cast<size_t>(std::max(minWidth, 0))) w.insert(0, 1, ' ');
    while (w.size() < cols && !(w.size() >= 2 && w[0] == ' ' && w[1] == ' ')) w.insert(0, 1, ' ');
    StatusLine& line = lines_[static_cast<size_t>(lineCount_ - 1)];
    line.text = line.text.substr(0, cols - w.size()) + w;
    // Attributes are indexed by column from 1, and the leading blanks are coloured too.
    for (size_t j = cols - w.size() + 1; j <= cols; ++j) line.attr[j] = attribute;
    if (plainLine_ == lineCount_) plainLine_ = 0;
    if (view_) view_->Redrawn(lineCount_, lineCount_);
    SetTitle(caption_);
    if (events_) events_->OnStatus(statusText_, attribute);
}

void TAMStatus::AMprogress(int32_t position, int32_t maximum, int32_t minStep) {
    if (lineCount_ == 0) return;
    // A maximum of 0 means the position already is a percentage. The product is formed in 64 bits,
    // as a large position times 100 would overflow 32.
    int64_t p = maximum == 0 ? position : static_cast<int64_t>(position) * 100 / maximum;
    p = std::clamp<int64_t>(p, 0, 100);
    // Skips small steps and, with a positive minStep, any move backwards: after 40% with minStep
    // 5, 44% is dropped and 45% drawn.
    if (p - lastPercent_ < minStep) return;
    lastPercent_ = static_cast<int>(p);
    std::string t = std::to_string(p) + "%";
    statusText_ = t;
    size_t cols = static_cast<size_t>(columns_);
    StatusLine& line = lines_[static_cast<size_t>(lineCount_ - 1)];
    std::string rest = line.text.substr(0, cols > t.size() ? cols - t.size() : 0);
    line.text = rest + t;
    plainLine_ = lineCount_;
    bandX_ = static_cast<int>(static_cast<int64_t>(panelWidth_) * p / 100);
    if (view_) view_->Redrawn(lineCount_, lineCount_);
    SetTitle(CutBeforeColon(caption_ + " - " + t + " - " + rest));
    if (events_) events_->OnProgress(lastPercent_);
}

uint32_t TAMStatus::AttrColour(uint8_t attr) const {
    // Without any of the three low bits the normal text colour applies; otherwise the primaries
    // are combined, so red with green gives yellow.
    if ((attr & 7) == 0) return textColour_;
    uint32_t c = 0;
    if (attr & kAttrRed) c |= red_;
    if (attr & kAttrGreen) c |= green_;
    if (attr & kAttrBlue) c |= blue_;
    return c;
}

void TAMStatus::SetTitle(std::string t) {
    title_ = std::move(t);
    if (view_) view_->TitleChanged(title_);
}

}  // namespace isp
