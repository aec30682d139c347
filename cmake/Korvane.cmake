# Warnings for our own code only; third-party sources get their own targets without them. PRODUCT marks
# the product's own targets (packbuf, the launcher's libraries and program, the tools), whose warnings
# fail the build under KORVANE_WERROR; the tests and benchmarks only warn.
function(korvane_warnings target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "PRODUCT" "" "")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(arg_PRODUCT AND KORVANE_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# One static library per source folder. The folder's *.cpp files are picked up by glob so that new
# services need no list edits; main.cpp files belong to executables and are left out.
function(korvane_add_library target folder)
    file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c ${folder}/*.h)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    set(compiled ${sources})
    list(FILTER compiled INCLUDE REGEX "\\.(c|cpp)$")
    if(compiled)
        add_library(${target} STATIC ${sources})
        korvane_warnings(${target} PRODUCT)
        set(scope PUBLIC)
    else()
        add_library(${target} INTERFACE)
        set(scope INTERFACE)
    endif()
    set_property(GLOBAL PROPERTY KORVANE_SCOPE_${target} ${scope})
endfunction()

function(korvane_scope target out)
    get_property(scope GLOBAL PROPERTY KORVANE_SCOPE_${target})
    set(${out} ${scope} PARENT_SCOPE)
endfunction()

# Links a library of korvane_add_library to the ones below it, in the scope its kind allows.
function(korvane_link target)
    korvane_scope(${target} scope)
    target_link_libraries(${target} ${scope} ${ARGN})
endfunction()

# KORVANE_SANITIZE: every target of the build, the SDK's sources included, is compiled and linked with
# these sanitizers. A finding ends the process, so that a test sees it as a failure.
function(korvane_sanitize sanitizers)
    if(NOT sanitizers)
        return()
    endif()
    string(REPLACE "," ";" list "${sanitizers}")
    foreach(sanitizer IN LISTS list)
        if(NOT sanitizer MATCHES "^(address|undefined|thread)$")
            message(FATAL_ERROR "KORVANE_SANITIZE: unknown sanitizer \"${sanitizer}\" (address, undefined, thread)")
        endif()
    endforeach()
    if("thread" IN_LIST list AND "address" IN_LIST list)
        message(FATAL_ERROR "KORVANE_SANITIZE: thread and address cannot be combined")
    endif()
    add_compile_options(-fsanitize=${sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${sanitizers})
endfunction()
