// test_upstream
