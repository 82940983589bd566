#include <gtest/gtest.h>

#include <QCoreApplication>

// The program has an application object whose loop is not running while a run
// polls the port; the tests reproduce that.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
