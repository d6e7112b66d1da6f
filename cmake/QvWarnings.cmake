# qv_warnings(target): the house warning set; errors when QV_WERROR is on (CI).
function(qv_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wvla
    $<$<COMPILE_LANGUAGE:CXX>:-Wsuggest-override>)
  if(QV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
