# Turns the KWin script into a C++ string at build time: cmake -DIN=... -DOUT=... -P embed.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")js\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's end marker")
endif()
file(WRITE "${OUT}.tmp" "// Made from placement.js at build time.\nextern const char kPlacementScript[];\nconst char kPlacementScript[] = R\"js(${text})js\";\n")
file(RENAME "${OUT}.tmp" "${OUT}")
