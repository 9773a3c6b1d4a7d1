#!/usr/bin/env bash
# The controller test (tests/controller_test.cpp) in the real window under
# Xvfb: the pads' events while the game sleeps on the X connection.
# Usage: controller_test.sh SDL_TEST_BINARY REPOSITORY
. "$(dirname "$0")/common.sh"
tests=$1
cd "$2"
start_xvfb
MELDRA_TEST_VIDEO=x11 "$tests" --gtest_filter='Controller.*'
