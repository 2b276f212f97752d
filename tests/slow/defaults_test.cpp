// The real programs at their defaults: level 4, 5-second periods, half of
// all datagrams lost. About a minute.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using namespace kivtest;

// Runs the server and the client programs as child processes, feeds the client three lines on its
// standard input and then compares the output files of both. The server must have announced its
// bind before the client starts. Both children are killed before the texts are judged, as the
// files stay readable without them.
TEST(RealPrograms, ThreeLinesArriveOnceEachInOrder) {
    child server = spawn({KIV_SERVER_BIN});
    ASSERT_TRUE(wait_for_file_text(server.out_path, "[RIPAK] Bind du socket ZOVURI: OK\n", 1, 5000));
    child client = spawn({KIV_CLIENT_BIN}, "un\ndeux\ntrois\n");
    const int status = wait_exit(client, 400000);
    // The client may exit before the server has printed its last message, so the server gets up to
    // 10 s more. This has to come before the kills, which would cut that output short.
    const bool all_in = wait_for_file_text(server.out_path, "[RIPAK] Message Recu : ", 3, 10000);
    kill_child(client);
    kill_child(server);

    EXPECT_EQ(status, 0) << read_file(client.out_path);
    ASSERT_TRUE(all_in) << read_file(server.out_path);
    const std::string out = read_file(server.out_path);
    std::size_t at = 0;
    for (const char* line : {"un", "deux", "trois"}) {
        // The expected size is the text's length plus 2: 4 for "un", 7 for "trois".
        const std::string text = std::string("[RIPAK] Reception d'un message de taille : ") +
                                 std::to_string(std::string(line).size() + 2) + "\n[RIPAK] Message Recu : " + line + "\n";
        EXPECT_EQ(count_of(out, text), 1) << line;
        const std::size_t pos = out.find(text);
        EXPECT_TRUE(pos != std::string::npos && pos >= at) << line << " out of order";
        at = pos;
    }
    EXPECT_EQ(count_of(out, "[RIPAK] Message Recu : "), 3);
    const std::string client_out = read_file(client.out_path);
    EXPECT_EQ(count_of(client_out, "[RIPAK] Appel de kiv_send avec un message de taille : "), 3);
    EXPECT_EQ(count_of(client_out, "Perte Acceptée"), 0) << "a fresh window never gives a message up";
    EXPECT_EQ(read_file(server.err_path), "");
    EXPECT_EQ(read_file(client.err_path), "");
}

}  // namespace
