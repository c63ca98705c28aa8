/*
 * Cuts a bar-separated text into views over its own stored copy and converts fields to numbers on
 * request, each conversion going through ParseDecimal and then a range check.
 */
#include "clients/dorvagent_nonservice_consumer/server/server_message.h"

#include <charconv>
#include <climits>

namespace kelvara::agent {

std::optional<long long> ParseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = 0;
    if (text[0] == '+') start = 1;  // from_chars takes "-" but not "+"
    if (start == text.size()) return std::nullopt;
    long long value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    // With the plus skipped, from_chars would accept the minus of "+-5" and return -5; the second
    // sign is refused here.
    if (start == 1 && text.size() > 1 && text[1] == '-') return std::nullopt;
    return value;
}

// The views are cut from text_, since the parameter has been moved from. Bars separate, so "59|"
// gives two fields, "59" and an empty one, and empty text gives one empty field.
ServerMessage::ServerMessage(std::string text) : text_(std::move(text)) {
    std::string_view rest(text_);
    for (;;) {
        const std::size_t bar = rest.find('|');
        fields_.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
}

std::string_view ServerMessage::Field(std::size_t i) const { return i < fields_.size() ? fields_[i] : std::string_view(); }

std::optional<long long> ServerMessage::Number(std::size_t i, long long lo, long long hi) const {
    if (i >= fields_.size()) return std::nullopt;
    auto v = ParseDecimal(fields_[i]);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

std::optional<int> ServerMessage::Int(std::size_t i) const {
    auto v = Number(i, INT_MIN, INT_MAX);
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
}

}  // namespace kelvara::agent
