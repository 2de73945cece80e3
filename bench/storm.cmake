# The report reader of the storm benchmark (bench/storm.sh): counts the
# agent's reports and checks a sample with the receiver's own check, so the
# library without libpcap is all it needs.
add_executable(velm_storm_reader ${CMAKE_CURRENT_LIST_DIR}/storm_reader.cpp)
target_link_libraries(velm_storm_reader PRIVATE velm_common)
