// A control message from or to the management server: "|"-separated fields,
// the first the message type in decimal. Texts from the server are outside
// input: a field is read as a number only when it is one, and a text longer
// than the agent takes is refused before it is looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::agent {

// Longest clear text of a received control message (its cipher text, two
// hexadecimal digits a byte, fills the 2,048,000-character receive field).
inline constexpr std::size_t kMaxReceivedClearText = 1023999;
// Longest clear text the agent publishes (the 512,000-character cipher field).
inline constexpr std::size_t kMaxPublishedClearText = 255999;

// A whole decimal number with an optional sign, nothing else; nullopt for
// empty text, other characters or a value out of range.
std::optional<long long> ParseDecimal(std::string_view text);

class ServerMessage {
public:
    // Splits text at every "|"; the text is kept as it came.
    explicit ServerMessage(std::string text);
    // The fields point into the text.
    ServerMessage(const ServerMessage&) = delete;
    ServerMessage& operator=(const ServerMessage&) = delete;

    const std::string& text() const { return text_; }
    std::size_t count() const { return fields_.size(); }
    // Field i, or empty when there is none.
    std::string_view Field(std::size_t i) const;
    // Field i as a number within [lo, hi]; nullopt when missing or malformed.
    std::optional<long long> Number(std::size_t i, long long lo, long long hi) const;
    std::optional<int> Int(std::size_t i) const;
    // The message type (field 0); nullopt when it is no number.
    std::optional<int> Type() const { return Int(0); }

private:
    std::string text_;
    std::vector<std::string_view> fields_;
};

}  // namespace kelvara::agent
