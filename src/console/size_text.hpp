#pragma once
// Byte counts written for people, one way everywhere: the detail view's
// file sizes and the progress rows agree to the character.

#include <string>

namespace console {

/// Units B, KB, MB, GB, TB by factors of 1024 (TB is the last); bytes as a
/// whole number cut toward zero, larger units with at most two decimals,
/// trailing zeros dropped: "512 B", "1.5 KB", "1024 KB", "300 MB". A
/// negative count stays in bytes.
std::string size_text(double bytes);

}  // namespace console
