# Script half of vantora_embed: turns FILES into a C++ source at OUTPUT.
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ ${f} hex HEX)
  file(SIZE ${f} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" hex "${hex}")
  get_filename_component(name ${f} NAME)
  string(APPEND body "static const unsigned char data_${i}[] = {\n${hex}0x00};\n")
  string(APPEND table "  {\"${name}\", reinterpret_cast<const char*>(data_${i}), ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated at build time. Do not edit.
#include <cstddef>
#include \"embedded.hpp\"
namespace vantora::embedded {
namespace {
${body}}  // namespace
extern const EmbeddedFile ${SYMBOL}[] = {
${table}};
extern const std::size_t ${SYMBOL}_count = ${i};
}  // namespace vantora::embedded
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
