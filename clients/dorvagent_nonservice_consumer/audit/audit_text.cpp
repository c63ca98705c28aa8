/*
 * Builds the text pieces that audit answers share: their common head and two character
 * replacements.
 */
#include "clients/dorvagent_nonservice_consumer/audit/audit_text.h"

namespace kelvara::agent {

// AnswerHead(14, 7, 3, 32) gives "14|7|3|-9999|32|7|3", without a closing separator.
std::string AnswerHead(int type, long sequence, int node, int section) {
    return std::to_string(type) + "|" + std::to_string(sequence) + "|" + std::to_string(node) + "|-9999|" +
           std::to_string(section) + "|" + std::to_string(sequence) + "|" + std::to_string(node);
}

std::string ForwardSlashes(std::string text) {
    for (auto& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string EscapePercent(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%a%b" becomes "%a\%b".
        if (text[i] == '%' && i > 0) out += '\\';
        out += text[i];
    }
    return out;
}

}  // namespace kelvara::agent
