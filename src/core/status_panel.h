#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace isp {

// Attribute bits of a status-panel character.
enum StatusAttr : uint8_t {
    kAttrRed = 1, kAttrGreen = 2, kAttrBlue = 4, kAttrBold = 8,
    kAttrNormal = 0, kAttrError = 9, kAttrSuccess = 10,
};

struct StatusLine {
    std::string text;                  // padded with blanks to the column count when written
    std::array<uint8_t, 256> attr{};   // attr[j] belongs to character j (counting from 1)
};

// Content and logic of the status panel: a fixed-pitch terminal of up to 256 lines
// of 255 characters, a status word at the right end of the current line, a
// percentage with a progress band. The window widget paints it, the console prints
// it; both learn of changes through a View.
class TAMStatus {
public:
    static constexpr int kMaxRows = 256;
    static constexpr int kMaxColumns = 255;

    class View {
    public:
        virtual ~View() = default;
        // Pixel size of one blank in the panel's font (character cell).
        virtual void MeasureCell(int& width, int& height) = 0;
        // The panel's size in pixels.
        virtual void PanelSize(int& width, int& height) = 0;
        // A line write redrew every line; a status word or a progress value redrew `line`.
        virtual void Redrawn(int firstLine, int lastLine) = 0;
        virtual void TitleChanged(const std::string& title) = 0;
    };

    // Told what each change of the panel means, rather than how it looks: a
    // front end that reports a run to another program (the console's --json)
    // installs one. Called after the panel has changed, and only for changes
    // that take effect (no status word on an empty panel, no percentage that
    // AMprogress does not draw).
    class Events {
    public:
        enum class LineWrite { Add, Replace, Extend };
        virtual ~Events() = default;
        // The current line's whole text after the write.
        virtual void OnLine(LineWrite how, const std::string& text) = 0;
        virtual void OnStatus(const std::string& word, uint8_t attribute) = 0;
        virtual void OnProgress(int percent) = 0;
    };

    // Colours are 0x00BBGGRR (red in the low byte).
    void SetButtonColours(uint32_t face, uint32_t text) { face_ = face; textColour_ = text; }
    void SetView(View* v) { view_ = v; }
    void SetEvents(Events* e) { events_ = e; }
    void SetCaption(std::string caption) { caption_ = std::move(caption); }

    void AMinit();
    void AMclear();
    void AMadd(std::string_view text);
    void AMrep(std::string_view text);
    void AMins(std::string_view text);
    void AMstatus(std::string_view word, int minWidth, uint8_t attribute);
    void AMprogress(int32_t position, int32_t maximum, int32_t minStep);

    // State, read by views and by the run.
    const std::string& StatusText() const { return statusText_; }
    int LastPercent() const { return lastPercent_; }
    int LineCount() const { return lineCount_; }
    int Columns() const { return columns_; }
    int Rows() const { return rows_; }
    int CharWidth() const { return charWidth_; }
    int CharHeight() const { return charHeight_; }
    const std::string& CurrentText() const { return currentText_; }
    const StatusLine& Line(int i) const { return lines_[static_cast<size_t>(i - 1)]; }  // 1-based
    const std::string& Title() const { return title_; }
    // How many lines AMadd has started since the panel was made. A view that
    // prints lines (the console) tells from it that the current line is finished,
    // even once the panel is full and LineCount no longer grows.
    uint64_t LinesStarted() const { return linesStarted_; }

    // Painting aids. The colour of an attribute: its primaries OR-ed, or the
    // button-text colour when it has none of the colour bits.
    uint32_t AttrColour(uint8_t attr) const;
    uint32_t FaceColour() const { return face_; }
    uint32_t TextColour() const { return textColour_; }
    uint32_t MaskColour() const { return mask_; }
    std::array<uint32_t, 3> Primaries() const { return {red_, green_, blue_}; }
    // The line last drawn by AMprogress is shown plain (no attributes), with the
    // band darkening it from BandX() to the right edge; 0 = no such line.
    int PlainLine() const { return plainLine_; }
    int BandX() const { return bandX_; }

private:
    void WriteLine(std::string_view text, int mode);  // 0 new, 1 replace, 2 extend
    void SetTitle(std::string t);

    View* view_ = nullptr;
    Events* events_ = nullptr;
    std::string caption_ = "ISP";
    uint32_t face_ = 0xF0F0F0, textColour_ = 0x000000, mask_ = 0;
    std::string statusText_;
    int charWidth_ = 8, charHeight_ = 16;
    int columns_ = 0;
    uint32_t red_ = 0x0000FF, green_ = 0x00FF00, blue_ = 0xFF0000;
    int rows_ = 0;
    int lineCount_ = 0;
    int lastPercent_ = -100;
    std::string currentText_;
    std::array<StatusLine, kMaxRows> lines_{};
    std::string title_;
    int plainLine_ = 0;
    int bandX_ = 0;
    int panelWidth_ = 0;
    uint64_t linesStarted_ = 0;
};

}  // namespace isp
