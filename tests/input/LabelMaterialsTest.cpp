#include <gtest/gtest.h>
TEST(LabelMaterialsTest, Placeholder) {}
