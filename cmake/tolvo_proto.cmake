# tolvo_proto_library(NAME <lib> PROTO <file.proto>)
# Compiles one schema of the calling folder into the static library <lib> with its messages and
# gRPC stubs. The schema is compiled from its own folder, so the descriptor pool knows it by its
# bare file name ("client_api.proto", not "tolvo/clientapi/client_api.proto"). Headers land in
# <build>/gen/<folder>/, included as "<folder>/<name>.pb.h". Generated code gets no warning flags.
include_guard(GLOBAL)

function(tolvo_proto_library)
  cmake_parse_arguments(ARG "" "NAME;PROTO" "" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen_root ${PROJECT_BINARY_DIR}/gen)
  set(out_dir ${gen_root}/${folder})
  file(MAKE_DIRECTORY ${out_dir})

  add_library(${ARG_NAME} STATIC ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PROTO})
  protobuf_generate(TARGET ${ARG_NAME} LANGUAGE cpp APPEND_PATH PROTOC_OUT_DIR ${out_dir})
  protobuf_generate(TARGET ${ARG_NAME} LANGUAGE grpc APPEND_PATH PROTOC_OUT_DIR ${out_dir}
    GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
    PLUGIN protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
  target_include_directories(${ARG_NAME} SYSTEM PUBLIC ${gen_root})
  target_link_libraries(${ARG_NAME} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()
