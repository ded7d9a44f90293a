// What this binary was built as, written into the file itself: a test run that asked for a build
// with given options reads it from the module it imported, so that no stale build or cached
// wheel can pass for the one asked for. ZOO_BUILD_STAMP is set by CMakeLists.txt.
namespace zoo {
[[gnu::used]] extern const char kBuildStamp[] = "zoo-build{" ZOO_BUILD_STAMP "}";
}  // namespace zoo
