# Turns a text file into a C++ source defining `const unsigned char NAME[]` (NUL-terminated)
# in namespace isp, so that data tables travel inside the program.
# Usage: cmake -DIN=file -DOUT=file.cpp -DNAME=kSomething -P embed_text.cmake
file(READ "${IN}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "namespace isp {\n"
  "extern const unsigned char ${NAME}[];\n"
  "const unsigned char ${NAME}[] = {\n    ${_bytes}0x00};\n"
  "}  // namespace isp\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
