// Small text rules the audit answers share.
#pragma once

#include <string>

namespace kelvara::agent {

// The first seven fields of an audit answer: type, sequence, node, -9999,
// section code, sequence, node.
std::string AnswerHead(int type, long sequence, int node, int section);
// Every "\" becomes "/".
std::string ForwardSlashes(std::string text);
// A "\" in front of every "%" that is not the first character.
std::string EscapePercent(const std::string& text);

}  // namespace kelvara::agent
