# Run by sorvane_embed_text (cmake -P): writes OUTPUT, a C++ source that holds the text of INPUT
# as the raw string literal sorvane::embedded::NAME.
file(READ "${INPUT}" text)
set(delimiter "sorvane")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string end )${delimiter}\"")
endif()
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace sorvane::embedded {\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n"
  "} // namespace sorvane::embedded\n")
