# Recent readings per sensor for the rack page's plots.
add_library(modules_reading_history STATIC ${CMAKE_CURRENT_LIST_DIR}/reading_history.cpp)
target_link_libraries(modules_reading_history PUBLIC platform_icfg platform_istd
                      PRIVATE registry_paths)
