# Builds the page with Vite, compresses every file it produces with brotli and compiles the result
# into veltrano_core (an assembler .incbin per file plus a generated table).
find_program(NPM_PROGRAM npm REQUIRED)
find_program(BROTLI_PROGRAM brotli REQUIRED)

set(VELTRANO_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(VELTRANO_UI_DIST ${CMAKE_BINARY_DIR}/ui/dist)
set(VELTRANO_UI_EMBED_DIR ${CMAKE_BINARY_DIR}/ui_embed)
set(VELTRANO_UI_EMBED_SOURCES
  ${VELTRANO_UI_EMBED_DIR}/ui_embed.S
  ${VELTRANO_UI_EMBED_DIR}/ui_embed_table.cpp)

file(GLOB_RECURSE VELTRANO_UI_INPUTS CONFIGURE_DEPENDS
  ${VELTRANO_UI_DIR}/src/*
  ${VELTRANO_UI_DIR}/public/*)
list(APPEND VELTRANO_UI_INPUTS
  ${VELTRANO_UI_DIR}/index.html
  ${VELTRANO_UI_DIR}/package.json
  ${VELTRANO_UI_DIR}/package-lock.json
  ${VELTRANO_UI_DIR}/vite.config.ts
  ${VELTRANO_UI_DIR}/tsconfig.json)

add_custom_command(
  OUTPUT ${VELTRANO_UI_EMBED_SOURCES}
  COMMAND ${NPM_PROGRAM} run --silent build -- --outDir ${VELTRANO_UI_DIST} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -DDIST=${VELTRANO_UI_DIST} -DOUT=${VELTRANO_UI_EMBED_DIR}
          -DBROTLI=${BROTLI_PROGRAM} -P ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
  WORKING_DIRECTORY ${VELTRANO_UI_DIR}
  DEPENDS ${VELTRANO_UI_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
  COMMENT "Building and embedding the page"
  VERBATIM)
add_custom_target(veltrano_ui_embed DEPENDS ${VELTRANO_UI_EMBED_SOURCES})
set_source_files_properties(${VELTRANO_UI_EMBED_SOURCES} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
