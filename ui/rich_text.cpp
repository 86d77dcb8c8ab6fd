// Rich text: see rich_text.h.
#include "ui/rich_text.h"

#include <cfloat>
#include <cmath>

#include "client/graphics/imgui_layer.h"
#include "ui/ui_imgui.h"

// Slot 0 holds the caller's base style, which leaves 15 levels for nested tags.
#define _STYLE_LEVELS 16

struct style_t {
    uint32_t colour;
    bool bold;
    bool underline;
};

// right and widest are screen positions like x, not widths. right is FLT_MAX when the text does
// not wrap.
struct pen_t {
    float x, y;
    float left, right;
    float line_height;
    float widest;
    float alpha; // below 1 only for the wrapped variant
    bool draw;
    // Set by the first piece of text. It stays false for text that is empty or holds only tags and
    // newlines, and such text reserves no item and measures 0 high.
    bool laid_out;
};

enum { _TAG_NONE, _TAG_BOLD, _TAG_UNDERLINE, _TAG_COLOUR, _TAG_CLOSE };

// The terminating NUL also gives -1, so a caller that stops at the first -1 stays inside the
// string.
static int _hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static const char *_spaces(const char *p)
{
    while (*p == ' ')
        p++;
    return p;
}

// Reads a tag after its "<": the kind, and the packed colour of a colour tag;
// returns the byte after the ">" or null when the text is no tag.
static const char *_tag(const char *p, int *kind, uint32_t *colour)
{
    // The letter of a closing tag is checked but not reported: "</b>", "</c>" and "</u>" all close
    // the innermost open tag.
    if (*p == '/') {
        p++;
        if (*p != 'b' && *p != 'c' && *p != 'u')
            return nullptr;
        p = _spaces(p + 1);
        if (*p != '>')
            return nullptr;
        *kind = _TAG_CLOSE;
        return p + 1;
    }
    if (*p == 'b' || *p == 'u') {
        int found = *p == 'b' ? _TAG_BOLD : _TAG_UNDERLINE;
        p = _spaces(p + 1);
        if (*p != '>')
            return nullptr;
        *kind = found;
        return p + 1;
    }
    if (*p != 'c')
        return nullptr;
    p = _spaces(p + 1);
    if (*p != '#')
        return nullptr;
    // A digit is read only if the one before it was valid, so text that ends early is not read
    // past its NUL. Each digit is scaled by 17 to fill a byte: "#f80" gives 255, 136, 0.
    int r = _hex(p[1]), g = r < 0 ? -1 : _hex(p[2]), b = g < 0 ? -1 : _hex(p[3]);
    if (r < 0 || g < 0 || b < 0)
        return nullptr;
    p = _spaces(p + 4);
    if (*p != '>')
        return nullptr;
    *kind = _TAG_COLOUR;
    *colour = IM_COL32(r * 17, g * 17, b * 17, 255);
    return p + 1;
}

static float _width(const char *begin, const char *end)
{
    return ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0.0f, begin, end).x;
}

static void _line_break(pen_t *pen)
{
    pen->x = pen->left;
    pen->y += pen->line_height;
}

// Pieces of one run that follow each other on a line are drawn as one text.
struct _pending_t {
    const char *begin, *end;
    float x;
    uint32_t colour;
    bool underline, twice;
};

// Draws at the pen's current y and ends the underline at the pen's current x, so it has to run
// before _line_break moves either. A null begin means nothing is pending.
static void _flush(pen_t *pen, _pending_t *pending)
{
    if (!pending->begin)
        return;
    if (pen->draw) {
        uint32_t colour = pending->colour;
        // The fade multiplies the colour's own alpha: 255 at 0.5 becomes 128. A negative factor
        // counts as 0.
        if (pen->alpha < 1.0f) {
            float factor = pen->alpha < 0.0f ? 0.0f : pen->alpha;
            uint32_t alpha = (colour >> IM_COL32_A_SHIFT) & 0xFFu;
            alpha = (uint32_t)std::lround((float)alpha * factor);
            colour = (colour & ~IM_COL32_A_MASK) | (alpha << IM_COL32_A_SHIFT);
        }
        ImDrawList *list = ImGui::GetWindowDrawList();
        list->AddText(ImVec2(pending->x, pen->y), colour, pending->begin, pending->end);
        // Without a bold font, a second copy one pixel to the right thickens the strokes.
        if (pending->twice)
            list->AddText(ImVec2(pending->x + 1.0f, pen->y), colour, pending->begin, pending->end);
        if (pending->underline) {
            float bottom = pen->y + ImGui::GetFontSize() - 1.0f;
            list->AddLine(ImVec2(pending->x, bottom), ImVec2(pen->x, bottom), colour, 1.0f);
        }
    }
    pending->begin = nullptr;
}

static void _piece(pen_t *pen, _pending_t *pending, const char *begin, const char *end, float width)
{
    pen->laid_out = true;
    if (!pending->begin) {
        pending->begin = begin;
        pending->x = pen->x;
    }
    pending->end = end;
    pen->x += width;
    // Trailing spaces may carry the pen past the right edge; the clamp keeps them from widening
    // the reserved item beyond the wrap width.
    float reached = pen->x < pen->right ? pen->x : pen->right;
    if (reached > pen->widest)
        pen->widest = reached;
}

// The end of the longest prefix of [begin, end) that fits in room, cut before
// the first byte of a UTF-8 character and at least one character long.
static const char *_fit(const char *begin, const char *end, float room)
{
    // The first character is taken even if it is wider than the room, so the cutting loop in _span
    // moves forward on every pass.
    const char *cut = begin + 1;
    while (cut < end && ((unsigned char)*cut & 0xC0u) == 0x80u)
        cut++;
    const char *next = cut;
    while (next < end) {
        const char *after = next + 1;
        while (after < end && ((unsigned char)*after & 0xC0u) == 0x80u)
            after++;
        if (_width(begin, after) > room)
            break;
        cut = next = after;
    }
    return cut;
}

// Lays out one run of a single style. Each run is split into words on its own, so a tag in the
// middle of a word is also a place where the line may wrap.
static void _span(pen_t *pen, const char *begin, const char *end, const style_t *style)
{
    if (begin >= end)
        return;
    bool pushed = false, twice = false;
    if (style->bold) {
        ImFont *mono = imgui_layer_font_mono();
        // The font is pushed before anything is measured, so widths and wrapping follow the bold
        // glyphs. Monospaced text gets the monospaced bold.
        ImFont *font = mono && ImGui::GetFont() == mono ? imgui_layer_font_mono_bold() : imgui_layer_font_bold();
        if (font) {
            ImGui::PushFont(font);
            pushed = true;
        } else {
            twice = true;
        }
    }
    _pending_t pending{nullptr, nullptr, 0.0f, style->colour, style->underline, twice};
    const char *p = begin;
    while (p < end) {
        if (*p == '\n') {
            _flush(pen, &pending);
            _line_break(pen);
            p++;
            continue;
        }
        const char *word_end = p;
        while (word_end < end && *word_end != ' ' && *word_end != '\n')
            word_end++;
        const char *spaces_end = word_end;
        while (spaces_end < end && *spaces_end == ' ')
            spaces_end++;
        float width = _width(p, word_end);
        // A word moves down only if something already stands on the line. With left 0 and right
        // 100, a 30 wide word at x 80 would reach 110 and wraps; at x 0 a break would gain
        // nothing.
        if (pen->x > pen->left && pen->x + width > pen->right) {
            _flush(pen, &pending);
            _line_break(pen);
        }
        // Only a word wider than a whole line gets here. It is cut into line-sized parts, and the
        // last part that fits is left for the code below.
        while (p < word_end && pen->x + width > pen->right) {
            const char *cut = _fit(p, word_end, pen->right - pen->x);
            _piece(pen, &pending, p, cut, _width(p, cut));
            _flush(pen, &pending);
            _line_break(pen);
            p = cut;
            width = _width(p, word_end);
        }
        // The spaces after a word are added after the wrap test, so they never push the word
        // itself to the next line.
        _piece(pen, &pending, p, spaces_end, width + (spaces_end > word_end ? _width(word_end, spaces_end) : 0.0f));
        p = spaces_end;
    }
    _flush(pen, &pending);
    if (pushed)
        ImGui::PopFont();
}

static void _run(pen_t *pen, const char *text, uint32_t colour)
{
    style_t stack[_STYLE_LEVELS];
    int depth = 0;
    stack[0] = {colour, false, false};
    const char *start = text, *p = text;
    for (; *p; p++) {
        if (*p != '<')
            continue;
        // Text before the "<" still belongs to the current style, so it goes out before the tag
        // can change it.
        _span(pen, start, p, &stack[depth]);
        int kind = _TAG_NONE;
        uint32_t tag_colour = 0;
        const char *after = _tag(p + 1, &kind, &tag_colour);
        if (!after) {
            // No tag, so the "<" stays as plain text and opens the next run: "a < b" is laid out
            // as "a " and "< b".
            start = p;
            continue;
        }
        if (kind == _TAG_CLOSE) {
            if (depth > 0)
                depth--;
        } else if (depth < _STYLE_LEVELS - 1) {
            // Copying the outer style lets tags add up: underline inside bold is both.
            stack[depth + 1] = stack[depth];
            depth++;
            if (kind == _TAG_BOLD)
                stack[depth].bold = true;
            else if (kind == _TAG_UNDERLINE)
                stack[depth].underline = true;
            else
                stack[depth].colour = tag_colour;
        }
        start = after;
        // The loop's own p++ then lands on the first byte after the tag.
        p = after - 1;
    }
    _span(pen, start, p, &stack[depth]);
}

static pen_t _pen(float x, float y, float wrap, bool draw)
{
    pen_t pen{};
    pen.x = pen.left = pen.widest = x;
    pen.y = y;
    pen.right = wrap > 0.0f ? x + wrap : FLT_MAX;
    pen.line_height = ImGui::GetTextLineHeight();
    pen.alpha = 1.0f;
    pen.draw = draw;
    return pen;
}

// Lays out at the cursor and reserves the area as one item.
static void _layout(const char *text, uint32_t colour, float wrap, float alpha)
{
    ImVec2 start = ImGui::GetCursorScreenPos();
    pen_t pen = _pen(start.x, start.y, wrap, true);
    pen.alpha = alpha;
    _run(&pen, text ? text : "", colour);
    // Draw list calls do not move the cursor, so the dummy item claims the space. Two lines of
    // height 16 leave the pen 16 below the start, and the last line makes it 32.
    if (pen.laid_out)
        ImGui::Dummy(ImVec2(pen.widest - start.x, pen.y + pen.line_height - start.y));
}

void rich_text_render(const char *text, uint32_t colour)
{
    _layout(text, colour, 0.0f, 1.0f);
}

void rich_text_render_wrapped(const char *text, uint32_t colour, float alpha)
{
    float avail = ImGui::GetContentRegionAvail().x;
    // _pen takes a width of 0 as no wrapping, so a full or negative region is raised to 1.
    _layout(text, colour, avail > 1.0f ? avail : 1.0f, alpha);
}

// Runs the same layout as drawing with draw off, so the height matches the wrapped text when width
// and current font are the same.
float rich_text_wrapped_height(const char *text, float width)
{
    pen_t pen = _pen(0.0f, 0.0f, width > 1.0f ? width : 1.0f, false);
    _run(&pen, text ? text : "", 0);
    return pen.laid_out ? pen.y + pen.line_height : 0.0f;
}

// Reserves no item and leaves the cursor alone. Lines break only at newlines, each returning to x.
void rich_text_draw_at(float x, float y, const char *text, uint32_t colour)
{
    pen_t pen = _pen(x, y, 0.0f, true);
    _run(&pen, text ? text : "", colour);
}
