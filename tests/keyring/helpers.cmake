# The keyring's tests link the desktop's keyring store.
target_link_libraries(${target} PRIVATE portlyn_keyring)
