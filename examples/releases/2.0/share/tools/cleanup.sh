#!/bin/sh
# Removes the greeter's cache.
rm -rf "${XDG_CACHE_HOME:-$HOME/.cache}/greeter"
