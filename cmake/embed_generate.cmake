# cmake -DDIST=<vite output> -DOUT=<folder> -DBROTLI=<brotli> -P embed_generate.cmake
# Writes OUT/ui_embed.S (one .incbin per compressed file) and OUT/ui_embed_table.cpp (the table).
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/files)
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)

set(asm "// Generated: the page's files, brotli-compressed.\n.section .rodata\n")
set(table "// Generated: the page's files, brotli-compressed.\n#include \"platform/shell/embedded_files.hpp\"\n\n")
set(entries "")
set(index 0)
foreach(rel ${files})
  set(src ${DIST}/${rel})
  set(dst ${OUT}/files/${index}.br)
  execute_process(COMMAND ${BROTLI} --quality=11 --force --output=${dst} ${src}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${rel}")
  endif()
  file(SIZE ${src} served)
  string(APPEND asm ".global veltrano_ui_${index}\n.balign 16\nveltrano_ui_${index}:\n.incbin \"${dst}\"\n.global veltrano_ui_${index}_end\nveltrano_ui_${index}_end:\n")
  string(APPEND table "extern \"C\" const unsigned char veltrano_ui_${index}[];\nextern \"C\" const unsigned char veltrano_ui_${index}_end[];\n")
  string(APPEND entries "    {\"/${rel}\", veltrano_ui_${index}, veltrano_ui_${index}_end, ${served}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "the page build produced no files in ${DIST}")
endif()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
string(APPEND table "
namespace platform::shell::embedded {

std::span<const File> files() {
  static const File table[] = {
${entries}  };
  return table;
}

}  // namespace platform::shell::embedded
")
file(WRITE ${OUT}/ui_embed.S "${asm}")
file(WRITE ${OUT}/ui_embed_table.cpp "${table}")
