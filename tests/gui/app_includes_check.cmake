# cmake -DGUI_DIR=<source>/gui -P app_includes_check.cmake
# The desktop program's layers: gui/core knows no window, the views know
# gui/core but not the application, and only the application and the two
# programs that drive it name the application class or include its header.
# A view that reaches for the application again brings back the include
# cycle; it is handed what it uses instead.
cmake_minimum_required(VERSION 3.25)
set(allowed
  kelvara_app.h
  kelvara_app.cpp
  kelvara_main.cpp
  screenshots/screenshots_main.cpp
)
file(GLOB_RECURSE sources RELATIVE "${GUI_DIR}" "${GUI_DIR}/*.h" "${GUI_DIR}/*.cpp")
if(NOT sources)
  message(FATAL_ERROR "no sources under ${GUI_DIR}")
endif()
set(offenders "")
foreach(file IN LISTS sources)
  set(hits "")
  if(NOT file IN_LIST allowed)
    file(STRINGS "${GUI_DIR}/${file}" hits REGEX "kelvara_app\\.h|CKelvaraApp")
  endif()
  if(file MATCHES "^core/")
    file(STRINGS "${GUI_DIR}/${file}" windows REGEX "#include \"gui/")
    list(FILTER windows EXCLUDE REGEX "#include \"gui/core/")
    list(APPEND hits ${windows})
  endif()
  foreach(line IN LISTS hits)
    string(STRIP "${line}" line)
    string(APPEND offenders "\n  gui/${file}: ${line}")
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "these cross the desktop program's layers (hand a view what it uses instead):${offenders}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files under gui/ checked")
