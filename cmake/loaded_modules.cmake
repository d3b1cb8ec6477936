# Modules opened with dlopen (the IPMI backend, the CORBA service) take the platform's code from
# the executable that opens them, so a process has one log, one tree and one of each table. A
# module names the libraries it takes (talvor_module_takes); an executable that opens modules
# links those libraries and exports every symbol they define (talvor_loads_modules), inline
# variables, their guards and function-local statics included, and nothing else (exporting all
# costs resident memory).

# MODULE takes the code of the libraries after it from the executable that opens it.
function(talvor_module_takes module)
    set_property(TARGET ${module} APPEND PROPERTY TALVOR_HOST_LIBRARIES ${ARGN})
endfunction()

# TARGET opens the modules after it: it links what they take, exports it through a dynamic list
# made from those libraries before each link, and building it builds the modules.
function(talvor_loads_modules target)
    set(libraries)
    foreach(module ${ARGN})
        get_property(taken TARGET ${module} PROPERTY TALVOR_HOST_LIBRARIES)
        list(APPEND libraries ${taken})
        add_dependencies(${target} ${module})
    endforeach()
    list(REMOVE_DUPLICATES libraries)
    target_link_libraries(${target} PRIVATE ${libraries})
    set(archives)
    foreach(library ${libraries})
        list(APPEND archives $<TARGET_FILE:${library}>)
    endforeach()
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
    add_custom_command(
        TARGET ${target}
        PRE_LINK
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOUTPUT=${list_file} "-DARCHIVES=${archives}" -P
                ${PROJECT_SOURCE_DIR}/cmake/module_exports.cmake
        VERBATIM)
    target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${list_file}")
endfunction()
