# Embeds files into a program at build time.
#
# orvi_embed_files(<target> FUNCTION <namespace>::<name> ROOT <folder>
#                  [JOIN <served name> <part>...]...
#                  [FILE <served name> <path>]...)
#
# Builds the static library <target> from one generated C++ source that
# defines
#   std::span<const std::pair<std::string_view, std::string_view>> <name>();
# in <namespace>: every file under ROOT (recursively, by its path relative to
# ROOT with "/" between segments), each JOIN and each FILE under its served
# name, as (name, bytes) sorted by name. The bytes are pulled in by the
# assembler's .incbin, so a megabyte costs the compiler nothing; each file is
# a dependency of the generated object, so editing one rebuilds it, and the
# CONFIGURE_DEPENDS glob notices files that come or go.
#
# JOIN serves the parts (paths relative to ROOT) joined in the order given,
# each ending in a line feed, under one name; the parts themselves are not
# served. A part may carry the served name itself (the core script that the
# pages' scripts follow). The joined file is made at build time and remade
# whenever a part changes.
#
# As a folder embed usually does, names with a segment that begins with "."
# or "_" (editor swap files, hidden files) are left out.
#
# The target's property ORVI_EMBED_MANIFEST names a JSON file, written at
# configure time, that maps every served name to the file whose bytes it
# serves, so tests can serve exactly what the programs embed.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # The join step: cmake -P OrviEmbed.cmake <output> <part>...
  cmake_policy(VERSION 3.25)
  math(EXPR last "${CMAKE_ARGC} - 1")
  set(joined "")
  foreach(i RANGE 4 ${last})
    file(READ "${CMAKE_ARGV${i}}" part)
    string(APPEND joined "${part}")
    # A part whose last line has no line feed would run into the next one.
    if(NOT "${part}" MATCHES "\n$")
      string(APPEND joined "\n")
    endif()
  endforeach()
  # Renamed into place, so an interrupted build never leaves half a file.
  file(WRITE "${CMAKE_ARGV3}.new" "${joined}")
  file(RENAME "${CMAKE_ARGV3}.new" "${CMAKE_ARGV3}")
  return()
endif()

set(ORVI_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(orvi_embed_files target)
  # Parsed by hand: each JOIN opens a list of its own, which
  # cmake_parse_arguments would run together.
  set(keyword "")
  set(ARG_FILE "")
  set(joins "")
  foreach(arg IN LISTS ARGN)
    if(arg MATCHES "^(FUNCTION|ROOT|FILE|JOIN)$")
      set(keyword "${arg}")
      set(join_name "")
      continue()
    endif()
    if(keyword STREQUAL "FUNCTION" OR keyword STREQUAL "ROOT")
      set(ARG_${keyword} "${arg}")
    elseif(keyword STREQUAL "FILE")
      list(APPEND ARG_FILE "${arg}")
    elseif(keyword STREQUAL "JOIN" AND join_name STREQUAL "")
      set(join_name "${arg}")
      if("${arg}" IN_LIST joins)
        message(FATAL_ERROR "orvi_embed_files(${target}): ${arg} is joined twice")
      endif()
      list(APPEND joins "${arg}")
      set(parts_of_${arg} "")
    elseif(keyword STREQUAL "JOIN")
      list(APPEND parts_of_${join_name} "${arg}")
    else()
      message(FATAL_ERROR "orvi_embed_files(${target}): unexpected argument ${arg}")
    endif()
  endforeach()
  if(NOT ARG_FUNCTION OR NOT ARG_ROOT)
    message(FATAL_ERROR "orvi_embed_files(${target}): FUNCTION and ROOT are required")
  endif()
  string(REGEX MATCH "^(.*)::([A-Za-z_][A-Za-z0-9_]*)$" matched "${ARG_FUNCTION}")
  if(NOT matched)
    message(FATAL_ERROR "orvi_embed_files(${target}): FUNCTION must be <namespace>::<name>")
  endif()
  set(namespace "${CMAKE_MATCH_1}")
  set(function_name "${CMAKE_MATCH_2}")

  file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${ARG_ROOT}"
       "${ARG_ROOT}/*")
  set(names "")
  foreach(name IN LISTS found)
    if(NOT "/${name}" MATCHES "/[._]")
      list(APPEND names "${name}")
      set(path_of_${name} "${ARG_ROOT}/${name}")
    endif()
  endforeach()

  # Parts leave the folder's own names before the joined names come in, so
  # that a joined name may be one of its parts.
  set(joined_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(joined_outputs "")
  set(joined_parts "")
  foreach(name IN LISTS joins)
    if(NOT parts_of_${name})
      message(FATAL_ERROR "orvi_embed_files(${target}): JOIN ${name} names no parts")
    endif()
    set(part_paths_of_${name} "")
    foreach(part IN LISTS parts_of_${name})
      if(NOT "${part}" IN_LIST names OR "${part}" IN_LIST joined_parts)
        message(FATAL_ERROR
                "orvi_embed_files(${target}): ${part} is no file under ${ARG_ROOT} or is "
                "joined twice")
      endif()
      list(APPEND joined_parts "${part}")
      list(APPEND part_paths_of_${name} "${path_of_${part}}")
    endforeach()
  endforeach()
  list(REMOVE_ITEM names ${joined_parts})
  foreach(part IN LISTS joined_parts)
    unset(path_of_${part})
  endforeach()
  foreach(name IN LISTS joins)
    if(DEFINED path_of_${name})
      message(FATAL_ERROR "orvi_embed_files(${target}): ${name} is embedded twice")
    endif()
    set(output "${joined_dir}/${name}")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -P "${ORVI_EMBED_SCRIPT}" "${output}" ${part_paths_of_${name}}
      DEPENDS ${part_paths_of_${name}} "${ORVI_EMBED_SCRIPT}"
      COMMENT "Joining ${name} for ${target}"
      VERBATIM)
    list(APPEND names "${name}")
    list(APPEND joined_outputs "${output}")
    set(path_of_${name} "${output}")
  endforeach()

  list(LENGTH ARG_FILE extra_count)
  math(EXPR odd "${extra_count} % 2")
  if(odd)
    message(FATAL_ERROR "orvi_embed_files(${target}): FILE takes a served name and a path")
  endif()
  while(ARG_FILE)
    list(POP_FRONT ARG_FILE name path)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "orvi_embed_files(${target}): ${path} is missing")
    endif()
    if(DEFINED path_of_${name})
      message(FATAL_ERROR "orvi_embed_files(${target}): ${name} is embedded twice")
    endif()
    list(APPEND names "${name}")
    set(path_of_${name} "${path}")
  endwhile()
  list(SORT names)

  # Symbols are named by index; the target's name keeps two embeds apart.
  string(MAKE_C_IDENTIFIER "orvi_embed_${target}" prefix)
  set(asm "")
  set(decls "")
  set(rows "")
  set(depends "")
  set(manifest_rows "")
  set(index 0)
  foreach(name IN LISTS names)
    set(path "${path_of_${name}}")
    if(name MATCHES "[\"\\\\]" OR path MATCHES "[\"\\\\\n]")
      message(FATAL_ERROR "orvi_embed_files(${target}): cannot embed \"${path}\"")
    endif()
    set(data "${prefix}_${index}")
    # The size sits in the same section as the data, so the assembler works
    # it out; a NUL after the bytes lets them be read as a C string too.
    string(APPEND asm
           "    .globl ${data}\n"
           "    .hidden ${data}\n"
           "    .type ${data}, @object\n"
           "    .balign 16\n"
           "${data}:\n"
           "    .incbin \"${path}\"\n"
           "${data}_end:\n"
           "    .byte 0\n"
           "    .size ${data}, . - ${data}\n"
           "    .globl ${data}_size\n"
           "    .hidden ${data}_size\n"
           "    .type ${data}_size, @object\n"
           "    .balign 8\n"
           "${data}_size:\n"
           "    .quad ${data}_end - ${data}\n"
           "    .size ${data}_size, 8\n")
    string(APPEND decls "extern const char ${data}[];\nextern const std::uint64_t ${data}_size;\n")
    string(APPEND rows "      {\"${name}\", std::string_view(${data}, ${data}_size)},\n")
    list(APPEND manifest_rows "  \"${name}\": \"${path}\"")
    list(APPEND depends "${path}")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    message(FATAL_ERROR "orvi_embed_files(${target}): nothing to embed under ${ARG_ROOT}")
  endif()

  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  # Written through a scratch file and copied only when it changed, so that a
  # configure run that finds the same files rebuilds nothing.
  file(WRITE "${source}.new"
       "// Generated by cmake/OrviEmbed.cmake; do not edit.\n"
       "#include <cstdint>\n"
       "#include <span>\n"
       "#include <string_view>\n"
       "#include <utility>\n"
       "\n"
       "asm(R\"(\n"
       "    .pushsection .rodata.${prefix}, \"a\", @progbits\n"
       "${asm}"
       "    .popsection\n"
       ")\");\n"
       "\n"
       "extern \"C\" {\n"
       "${decls}"
       "}\n"
       "\n"
       "namespace ${namespace} {\n"
       "\n"
       "std::span<const std::pair<std::string_view, std::string_view>> ${function_name}() {\n"
       "  static const std::pair<std::string_view, std::string_view> kFiles[] = {\n"
       "${rows}"
       "  };\n"
       "  return kFiles;\n"
       "}\n"
       "\n"
       "}  // namespace ${namespace}\n")
  file(COPY_FILE "${source}.new" "${source}" ONLY_IF_DIFFERENT)
  file(REMOVE "${source}.new")

  set(manifest "${CMAKE_CURRENT_BINARY_DIR}/${target}.files.json")
  list(JOIN manifest_rows ",\n" manifest_body)
  file(WRITE "${manifest}.new" "{\n${manifest_body}\n}\n")
  file(COPY_FILE "${manifest}.new" "${manifest}" ONLY_IF_DIFFERENT)
  file(REMOVE "${manifest}.new")

  # The joined files are listed as sources so that their custom commands run
  # before the object that includes them is assembled.
  add_library(${target} STATIC "${source}" ${joined_outputs})
  target_compile_options(${target} PRIVATE ${ORVI_WARNINGS})
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${depends}")
  set_target_properties(${target} PROPERTIES ORVI_EMBED_MANIFEST "${manifest}")
endfunction()
