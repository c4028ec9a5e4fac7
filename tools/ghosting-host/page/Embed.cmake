# Writes the page's parts (page.html, page.css, viewer.js) into a header as
# string constants, so that ghosting-host carries its page whole.
# cmake -DPAGE_DIR=DIR -DOUTPUT=FILE -P Embed.cmake
set(text "#pragma once\n// Generated from tools/ghosting-host/page/ by Embed.cmake: edit those files.\nnamespace ghostinghost {\n")
foreach(part IN ITEMS "kPageHtml;page.html" "kPageStyle;page.css" "kPageScript;viewer.js")
  list(GET part 0 name)
  list(GET part 1 file)
  file(READ "${PAGE_DIR}/${file}" content)
  string(FIND "${content}" ")GHPAGE\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the string's end marker")
  endif()
  string(APPEND text "inline constexpr const char* ${name} = R\"GHPAGE(${content})GHPAGE\";\n")
endforeach()
string(APPEND text "}  // namespace ghostinghost\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
