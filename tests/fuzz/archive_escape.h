#pragma once
// What the archive targets (model extraction, update unpacking) share: the
// gzip layer that lets mutations reach the tar reader, a scratch folder of
// their own, and the property they assert, that nothing lands outside the
// folder an archive is unpacked into.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace fuzz {

std::string gzip(std::string_view in);

// A folder for this process (`name` tells the targets apart), emptied once.
const std::filesystem::path& scratch_root(const char* name);

// Writes `top`/victim, which an escaping entry would overwrite.
void plant_victim(const std::filesystem::path& top);

// The victim still holds what plant_victim wrote, and every entry below `top`
// is `inside`, below it, or one of `also`.
void check_contained(const std::filesystem::path& top, std::string_view inside,
                     std::initializer_list<std::string_view> also);

}  // namespace fuzz
