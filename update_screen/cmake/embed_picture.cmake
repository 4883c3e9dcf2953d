# Turns one picture file into a C++ source holding its bytes as a constant array and
# its length. Run as: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<array name> -P this
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes a line keeps the generated file readable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){20})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} when the program is built.\n"
  "#include \"embedded_pictures.h\"\n\n"
  "const unsigned char ${NAME}[] = {\n    ${bytes}\n};\n"
  "const int32_t ${NAME}_length = ${byte_count};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
