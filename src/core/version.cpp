#include "core/version.h"

#include "build_info.h"

namespace lyr {
namespace {
constexpr const char* kPlatform = "Linux";
}  // namespace

std::string makeBuildTag(const std::string& buildDate) {
  std::string tag = buildDate.substr(0, 19);
  for (size_t position : {4, 7, 13, 16}) {
    if (position < tag.size()) {
      tag[position] = '_';
    }
  }
  if (tag.size() > 10) {
    tag[10] = '-';
  }
  return tag;
}

std::string buildTag() {
  return makeBuildTag(build_info::kBuildDate);
}

std::string describeBuild() {
  // Appended piece by piece: g++ 12 at -O2 takes the chained form for an overflow
  // (-Warray-bounds) once the revision is an array defined in another file.
  std::string text = "PLATFORM=";
  text += kPlatform;
  text += ", PROTOCOL=";
  text += kClientProtocolVersion.toString();
  text += ", HASH=";
  text += build_info::kSourceRevision;
  text += ", DATE=";
  text += buildTag();
  return text;
}

std::string versionReport() {
  return "LYR_CLIENT_PROTOCOL = " + kClientProtocolVersion.toString() + "\n" +
         "LYR_CLIENT_PLATFORM = " + kPlatform + "\n" + "LYR_CLIENT_BUILD = Release\n" +
         "LYR_CLIENT_HASH  = " + build_info::kSourceRevision + "\n" +
         "LYR_CLIENT_TAG = " + buildTag() + "\n" + "LYR_CLIENT_DATE = " + build_info::kBuildDate +
         "\n";
}

}  // namespace lyr
