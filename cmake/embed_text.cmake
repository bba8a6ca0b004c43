# cmake -DIN=page.html -DOUT=page.cpp -DNAME=kName -DNAMESPACE=ns -P embed_text.cmake
# Writes the text of IN as the C++ string ns::kName, so that a program
# serves or writes it from itself. quillmor_embed_text (Quillmor.cmake) runs
# it at build time; the file is replaced whole, never left half-written.
file(READ "${IN}" content)
string(FIND "${content}" ")QUILLMOR_PAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds )QUILLMOR_PAGE\", which would end its C++ string early")
endif()
file(WRITE "${OUT}.new" "// Made from ${IN} at build time.\nnamespace ${NAMESPACE} {\n"
  "extern const char* const ${NAME};\n"
  "const char* const ${NAME} = R\"QUILLMOR_PAGE(${content})QUILLMOR_PAGE\";\n}\n")
file(RENAME "${OUT}.new" "${OUT}")
