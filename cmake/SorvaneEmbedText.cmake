# sorvane_embed_text(<target> <file> <name>)
# Compiles the text of <file> (UTF-8) into <target> as
#     namespace sorvane::embedded { extern const std::string_view <name>; }
# so a program finds its data files without looking for them at run time. The source is made anew
# whenever <file> changes.
set(SORVANE_EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake")

function(sorvane_embed_text target file name)
  get_filename_component(input "${file}" ABSOLUTE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${output}" "-DNAME=${name}"
            -P "${SORVANE_EMBED_TEXT_SCRIPT}"
    DEPENDS "${input}" "${SORVANE_EMBED_TEXT_SCRIPT}"
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
