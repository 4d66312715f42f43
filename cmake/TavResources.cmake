# tav_add_resources(<target> MANIFEST <file>...): embeds the resources listed in the <file>s
# into <target> and defines tavCurrentModule() there (see ui/TavResources.h). Several
# manifests make one table (a type and id may appear once in all of them).
#
# Each line of the manifest is "<type> <numeric id> <file>", the file relative to the
# manifest; empty lines and lines starting with '#' are skipped. The bytes are pulled in by
# the assembler (.incbin), so large images cost nothing at configure time; the object is
# rebuilt when the manifest or any listed file changes.
function(tav_add_resources target)
  cmake_parse_arguments(arg "" "" "MANIFEST" ${ARGN})
  string(MAKE_C_IDENTIFIER "${target}" ident)
  set(asm "")
  set(decls "")
  set(items "")
  set(files "")
  set(manifests "")
  set(index 0)
  set(seen "")
  foreach(given IN LISTS arg_MANIFEST)
    get_filename_component(manifest ${given} ABSOLUTE)
    get_filename_component(base ${manifest} DIRECTORY)
    list(APPEND manifests ${manifest})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
    file(STRINGS ${manifest} lines)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line STREQUAL "" OR line MATCHES "^#")
        continue()
      endif()
      if(NOT line MATCHES "^([A-Za-z0-9_]+)[ \t]+([0-9]+)[ \t]+(.+)$")
        message(FATAL_ERROR "${manifest}: bad resource line '${line}'")
      endif()
      set(type ${CMAKE_MATCH_1})
      set(id ${CMAKE_MATCH_2})
      get_filename_component(path "${CMAKE_MATCH_3}" ABSOLUTE BASE_DIR ${base})
      if(NOT EXISTS ${path})
        message(FATAL_ERROR "${manifest}: missing resource file ${path}")
      endif()
      if("${type}-${id}" IN_LIST seen)
        message(FATAL_ERROR "${manifest}: resource ${type} ${id} listed twice")
      endif()
      list(APPEND seen "${type}-${id}")
      list(APPEND files ${path})
      set(sym "tavres_${ident}_${index}")
      string(APPEND asm "  \".balign 16\\n${sym}:\\n.incbin \\\"${path}\\\"\\n${sym}_end:\\n\"\n")
      string(APPEND decls "extern \"C\" const unsigned char ${sym}[];\nextern \"C\" const unsigned char ${sym}_end[];\n")
      string(APPEND items "    {\"${type}\", ${id}, ${sym}, ${sym}_end},\n")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  if(index EQUAL 0)
    set(table "nullptr, 0")
    set(body "")
  else()
    set(table "kItems, ${index}")
    set(body "__asm__(\".section .rodata\\n\"\n${asm}  \".previous\\n\");\n${decls}\nnamespace {\nconst tav::TavResourceItem kItems[] = {\n${items}};\n}  // namespace\n")
  endif()
  file(CONFIGURE OUTPUT ${out} CONTENT
"// Generated from ${manifests}; do not edit.
#include \"TavResources.h\"

${body}
namespace {
const tav::TavModule kModule = {\"${target}\", ${table}};
}  // namespace

tav::TavModuleHandle tavCurrentModule() {
  return &kModule;
}
" @ONLY)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${files};${manifests}")
endfunction()
