def pytest_addoption(parser):
    parser.addoption("--image", required=True, help="the Orvalink.exe to check")
