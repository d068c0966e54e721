/*
 * Converts between Json::Value and the text exchanged with the headset. Outgoing, ToWireText runs
 * a fresh StyledWriter, which recurses over the value and appends to one document, measuring
 * arrays to choose between one line and several. Incoming, FindJsonValue looks for the end of the
 * first value in a buffer, keeping nothing between calls, and ParseJson decodes a complete text.
 * The scan follows the parser's view of strings and comments, since a differing view would cut the
 * stream at the wrong byte.
 */
#include "device_link/json_wire.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <vector>

namespace lumo::device_link {
namespace {

constexpr size_t kRightMargin = 74;
constexpr const char* kIndent = "   ";

std::string QuotedWireString(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative; without this cast they would pass
        // the test below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Takes both ends of the string, so an embedded NUL does not cut it short. The view points into
// `value` and must not outlive it.
std::string_view StringOf(const Json::Value& value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end) || begin == nullptr) return {};
    return {begin, static_cast<size_t>(end - begin)};
}

// Mirrors the styled layout: objects always span lines; arrays of short scalars stay on one
// line when they fit in the right margin.
class StyledWriter {
  public:
    // Moves the document out, so a writer serves for one call.
    std::string Write(const Json::Value& root) {
        WriteValue(root);
        document_ += '\n';
        return std::move(document_);
    }

  private:
    // Sends a finished scalar or empty container either to the document or, while an array is
    // being measured, to children_ as one entry per element.
    void Push(const std::string& text) {
        if (collectChildren_) {
            children_.push_back(text);
        } else {
            document_ += text;
        }
    }

    void WriteIndent() {
        if (!document_.empty()) {
            const char last = document_.back();
            // A trailing space means the position is already set, by " : " or by an indent just
            // written. Returning here keeps an opening bracket on its key's line.
            if (last == ' ') return;
            if (last != '\n') document_ += '\n';
        }
        document_ += indent_;
    }

    void WriteWithIndent(const std::string& text) {
        WriteIndent();
        document_ += text;
    }

    void Indent() { indent_ += kIndent; }
    // The 3 is the length of kIndent; the two must change together.
    void Unindent() { indent_.resize(indent_.size() - 3); }

    void WriteValue(const Json::Value& value) {
        switch (value.type()) {
            case Json::nullValue:
                Push("null");
                break;
            case Json::intValue:
                Push(Json::valueToString(value.asLargestInt()));
                break;
            case Json::uintValue:
                Push(Json::valueToString(value.asLargestUInt()));
                break;
            case Json::realValue:
                Push(Json::valueToString(value.asDouble()));
                break;
            case Json::stringValue:
                Push(QuotedWireString(StringOf(value)));
                break;
            case Json::booleanValue:
                Push(value.asBool() ? "true" : "false");
                break;
            case Json::arrayValue:
                WriteArray(value);
                break;
            case Json::objectValue:
                WriteObject(value);
                break;
        }
    }

    void WriteObject(const Json::Value& value) {
        const auto names = value.getMemberNames();
        if (names.empty()) {
            Push("{}");
            return;
        }
        WriteWithIndent("{");
        Indent();
        for (size_t i = 0; i < names.size(); ++i) {
            WriteWithIndent(QuotedWireString(names[i]));
            document_ += " : ";
            WriteValue(value[names[i]]);
            if (i + 1 < names.size()) document_ += ',';
        }
        Unindent();
        WriteWithIndent("}");
    }

    void WriteArray(const Json::Value& value) {
        const Json::ArrayIndex size = value.size();
        if (size == 0) {
            Push("[]");
            return;
        }
        if (IsMultilineArray(value)) {
            WriteWithIndent("[");
            Indent();
            // Fixed before the loop because writing a nested array clears and refills children_.
            // If the texts were collected, the elements are scalars or empty containers and are
            // not written again; otherwise each one is written recursively.
            const bool haveChildren = !children_.empty();
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (haveChildren) {
                    WriteWithIndent(children_[i]);
                } else {
                    WriteIndent();
                    WriteValue(value[i]);
                }
                if (i + 1 < size) document_ += ',';
            }
            Unindent();
            WriteWithIndent("]");
        } else {
            std::string line = "[ ";
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0) line += ", ";
                line += children_[i];
            }
            line += " ]";
            document_ += line;
        }
    }

    // Decides the layout and, as a side effect, fills children_ with the element texts unless an
    // early test already chose several lines. The caller has ruled out size 0, so `size - 1` below
    // cannot wrap.
    bool IsMultilineArray(const Json::Value& value) {
        const Json::ArrayIndex size = value.size();
        // An element needs at least one character and a two-character separator, so 25 elements
        // (75) are too many without measuring any.
        bool multiline = size * 3 >= kRightMargin;
        children_.clear();
        for (Json::ArrayIndex i = 0; i < size && !multiline; ++i) {
            const Json::Value& child = value[i];
            // Filled containers must be excluded before collecting starts: they write straight to
            // document_, whereas empty ones go through Push as a single text.
            multiline = (child.isArray() || child.isObject()) && child.size() > 0;
        }
        if (!multiline) {
            children_.reserve(size);
            collectChildren_ = true;
            // Four for "[ " and " ]", two for each ", ". For [1, 2, 3] that is 4 + 4 + 3 = 11.
            // Indentation and a preceding key are not counted.
            size_t lineLength = 4 + (size - 1) * 2;
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                WriteValue(value[i]);
                lineLength += children_[i].size();
            }
            collectChildren_ = false;
            multiline = lineLength >= kRightMargin;
        }
        return multiline;
    }

    std::string document_;
    std::string indent_;
    std::vector<std::string> children_;
    bool collectChildren_ = false;
};

// Skips white space and comments from `i`; false if the buffer ends inside a comment.
bool SkipBlank(std::string_view b, size_t& i) {
    while (i < b.size()) {
        const char c = b[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '/' && i + 1 < b.size() && b[i + 1] == '/') {
            // A line comment ends at LF or CR, as the parser ends it.
            const size_t eol = b.find_first_of("\r\n", i + 2);
            if (eol == std::string_view::npos) return false;
            i = eol + 1;
        } else if (c == '/' && i + 1 < b.size() && b[i + 1] == '*') {
            const size_t close = b.find("*/", i + 2);
            if (close == std::string_view::npos) return false;
            i = close + 2;
        } else if (c == '/' && i + 1 == b.size()) {
            return false;
        } else {
            return true;
        }
    }
    return true;
}

// Moves `i` past the string that starts at b[i] == '"'; false if it is not closed yet.
bool SkipString(std::string_view b, size_t& i) {
    for (size_t j = i + 1; j < b.size(); ++j) {
        if (b[j] == '\\') {
            // Steps over the escaped byte, so \" does not close the string. A backslash at the end
            // of the buffer runs j past it and leaves the string open.
            ++j;
        } else if (b[j] == '"') {
            i = j + 1;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string ToWireText(const Json::Value& value) {
    return StyledWriter().Write(value);
}

JsonFrame FindJsonValue(std::string_view b) {
    size_t i = 0;
    if (!SkipBlank(b, i) || i == b.size()) return {JsonFrame::State::Incomplete};
    const char first = b[i];
    if (first == '"') {
        return SkipString(b, i) ? JsonFrame{JsonFrame::State::Complete, i}
                                : JsonFrame{JsonFrame::State::Incomplete};
    }
    // Numbers and the words true, false and null also land here, as this framing takes only
    // objects, arrays and strings as a root.
    if (first != '{' && first != '[') return {JsonFrame::State::NotAValue};
    // The open brackets, innermost last. A closing bracket of the other kind does not close
    // anything: the parser reads past it, so the framing must too.
    std::string open;
    while (i < b.size()) {
        const char c = b[i];
        if (c == '"') {
            if (!SkipString(b, i)) return {JsonFrame::State::Incomplete};
            continue;
        }
        if (c == '/') {
            const size_t before = i;
            if (!SkipBlank(b, i)) return {JsonFrame::State::Incomplete};
            // SkipBlank does not move on such a slash; without this step the loop would never
            // advance.
            if (i == before) ++i;  // a lone slash: the parser will refuse it
            continue;
        }
        if (c == '{' || c == '[') {
            // open.back() is valid here: the first pass pushes the root's bracket, and the
            // function returns as soon as the stack empties. In "[}]" the brace is passed over and
            // the value ends at 3.
            open += c;
        } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
            open.pop_back();
            // The end counts from the start of the buffer, skipped blanks included: " {}" gives 3.
            if (open.empty()) return {JsonFrame::State::Complete, i + 1};
        }
        ++i;
    }
    return {JsonFrame::State::Incomplete};
}

bool ParseJson(std::string_view text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    builder["strictRoot"] = false;
    builder["allowTrailingCommas"] = false;
    // Text after the first value does not make the parse fail.
    builder["failIfExtra"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Parsed into a local, so `value` keeps its old contents on failure.
    Json::Value parsed;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    value = std::move(parsed);
    return true;
}

}  // namespace lumo::device_link
