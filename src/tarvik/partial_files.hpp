#pragma once
// Where an unfinished download collects its bytes. Normally "<target>.part";
// when a listing also holds a file whose target is that very name (a model
// with both "w.bin" and "w.bin.part"), the finished file must never be taken
// for the other one's partial data, so that partial data moves to a name
// that no target and no other partial file of the listing uses.

#include <filesystem>
#include <vector>

namespace tarvik {

/// "<target>.part": the target's last component with ".part" appended.
std::filesystem::path default_partial_path(const std::filesystem::path& target);

/// One partial path per target, in the same order: the default one unless it
/// is another target's path, then the first free "<target>.tarvik-part",
/// "<target>.tarvik-part-2", ... Depends only on the set of targets, so every
/// run over the same listing picks the same names and resumes from them.
std::vector<std::filesystem::path> partial_paths_for(const std::vector<std::filesystem::path>& targets);

}  // namespace tarvik
