# The event-stream reader checks each message's CRC-32 with zlib's.
find_package(ZLIB REQUIRED)
target_link_libraries(vantora_decode PRIVATE ZLIB::ZLIB)
