# Writes the C++ table of the page's Brotli-compressed files.
# In: OUT (the .cpp to write), DIR (where the .br files are), FILES (the page paths, ;-separated
# with | in place of ; when passed on the command line).
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(entries "")
set(index 0)
foreach(f ${FILES})
  file(READ "${DIR}/${f}.br" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(16) constexpr unsigned char stored_${index}[${size}] = {${bytes}};\n")
  string(APPEND entries "    PageAsset{\"/${f}\", std::span<const unsigned char>(stored_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from frontend/ at build time; do not edit.\n#include \"shell/page_assets.hpp\"\n\nnamespace launcher::app::shell {\nnamespace {\n${body}constexpr PageAsset table[] = {\n${entries}};\n}  // namespace\n\nstd::span<const PageAsset> page_assets() { return table; }\n\n}  // namespace launcher::app::shell\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
