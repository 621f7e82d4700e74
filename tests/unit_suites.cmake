# The test suites that run as one ctest entry each (`Suite.*`) instead of one entry per test.
# A sanitized test program spends 0.3 to 1 s of a core starting and exiting, more than most unit
# tests take, so a suite run in one process saves a start for each of its tests but the first.
# Listed: suites whose tests run inside the test process alone (no daemon, child process or
# network namespace) and take well under two seconds each under AddressSanitizer, and the suites
# of tests that run only as another test's child (each skips at once when ctest runs it). A
# failing test shows by name in its entry's output; an entry whose tests all skipped is reported
# skipped. A suite that is not listed runs one entry per test; a listed name that no longer
# matches a suite fails its entry.

set(ZINQ_UNIT_SUITES_httpserver
    HtmlBuffer XmlParse XmlText)
set(ZINQ_UNIT_SUITES_libqz
    Buffer ByteOrder Clock Condition Convert DateTime Dpa Dpq Envelope Faults/RuLossy Fields
    FuzzSeeds Groups Hash Hooks I32Map Inbox InboxDecode InboxMonitor Interrupting IoEvents
    Kinds/TcpSocketTest Link LinkFraming LogTest Lookup MsgText Mutex ObjectIds Open OpenLibrary
    Parse PluginTest Pool ProcessTransportTest Queues Random RuEngine RuPacket SessionTest Signals
    Sleep Socket SocketVector Status StringHash Strings TcpSocket Thread Timers TraceChild
    Trees/SublistTest U32Hash VoidMap)
set(ZINQ_UNIT_SUITES_libqzcm
    CmAdvisory CmControlFields CmHostile CmListener CmListenerSide CmPeer CmPublisherRecords
    CmRelayClient CmSend CmSendState CmSenderSide CmTransport CmVocabulary)
set(ZINQ_UNIT_SUITES_libqzcmq
    CmqStatus)
set(ZINQ_UNIT_SUITES_libqzft
    FtActivation FtApi FtFields FtLibrary)
set(ZINQ_UNIT_SUITES_qzcache
    CacheOperations CacheRecords)
set(ZINQ_UNIT_SUITES_qzd
    Accumulator BorderData BorderDR BorderDispatch BorderLinks BorderNames BorderPathIntake
    BorderLocalInterest BorderPaths BorderProtocol BorderRules BorderSubscriptionCheck BorderSubscriptionDisplay
    BorderSubscriptions BorderSweep BorderTables BorderZoneExport
    ClientHoldChild ClientLifeChild CommandLineChild DaemonInboxChild DaemonLog DaemonMessages
    DaemonStartChild FloodMemory GoBuffer HostStatusChild InDaemonChild Interest InterestTracker
    LinkStateCompare LinkStateTest LocalNetworkClient MultiHopClient NetSpec PgmEngine PgmReceiver
    PgmSendPairs PgmSource Profile ProfileReportChild QrdpErrors QrdpPacket QrdpPtp QrdpQueue
    QrdpRecv QrdpRxc QzdmChild QzdmGo QzdmMaps QzdmMoveChild ReceivePathChild RoutedInbox
    RouterFrame RoutingConfigTest ServiceLifeChild ServiceStats ThroughDaemonClient Users
    WebLoginChild)
set(ZINQ_UNIT_SUITES_qzdsecure
    SecureCrypt)
set(ZINQ_UNIT_SUITES_system
    PgmClient QzdmHost QzdmMoveHost)
set(ZINQ_UNIT_SUITES_xmlconf
    RoutingXml SecureXml)
