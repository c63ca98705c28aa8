/*
 * Turns file paths and record text into forms that fit "|"-separated records and lines, and back.
 * A writer runs EncodeRecordPath first and EscapeRecordText over its result; a reader undoes them
 * in the opposite order. That way a path's "\" is already "%5C" when the escaping would turn it
 * into "/", so it survives.
 */
#include "support/record_path.h"

namespace kelvara {

std::string EncodeRecordPath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        switch (c) {
            case '|': out += "%7C"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            case '%': out += "%25"; break;
            case '\\': out += "%5C"; break;
            default: out += c;
        }
    }
    return out;
}

std::string DecodeRecordPath(std::string_view enc) {
    std::string out;
    out.reserve(enc.size());
    for (std::size_t i = 0; i < enc.size(); ++i) {
        // A code cut off at the end, such as "%7", is copied as it stands.
        if (enc[i] == '%' && i + 2 < enc.size()) {
            std::string_view code = enc.substr(i + 1, 2);
            char c = 0;
            if (code == "7C" || code == "7c") c = '|';
            else if (code == "0D" || code == "0d") c = '\r';
            else if (code == "0A" || code == "0a") c = '\n';
            else if (code == "25") c = '%';
            else if (code == "5C" || code == "5c") c = '\\';
            if (c) {
                out += c;
                // Steps over the code so its result is not decoded again: "%257C" gives "%7C", not
                // "|".
                i += 2;
                continue;
            }
        }
        out += enc[i];
    }
    return out;
}

std::string EscapeRecordText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Looks at the input, not at out: "a\b%7C" becomes "a/b\%7C", and a second pass adds
            // nothing.
            if (i == 0 || text[i - 1] != '\\') out += '\\';
            out += c;
        } else if (c == '\\') {
            out += (i + 1 < text.size() && text[i + 1] == '%') ? '\\' : '/';
        } else {
            out += c;
        }
    }
    return out;
}

std::string UnescapeRecordText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '%') continue;
        out += text[i];
    }
    return out;
}

}  // namespace kelvara
