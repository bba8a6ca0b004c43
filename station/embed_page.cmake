# cmake -DIN=page.html -DOUT=page.cpp -DNAME=kName -P embed_page.cmake
# Writes the page as a C++ string, so the program serves it from itself.
file(READ "${IN}" content)
file(WRITE "${OUT}.new" "// Made from ${IN} at build time.\nnamespace station {\n"
  "extern const char* const ${NAME};\n"
  "const char* const ${NAME} = R\"QUILLMOR_PAGE(${content})QUILLMOR_PAGE\";\n}\n")
file(RENAME "${OUT}.new" "${OUT}")
