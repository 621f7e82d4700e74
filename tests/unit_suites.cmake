# The test suites that run as one ctest entry each (`Suite.*`) instead of one entry per test.
# A sanitized test program spends 0.3 to 1 s of a core starting and exiting, more than most
# tests take, so a suite run in one process saves a start for each of its tests but the first
# (under AddressSanitizer the suites listed here cost half the CPU they did as an entry a test).
# Listed: suites whose tests take a few seconds at most each under AddressSanitizer and leave
# the process as they found it (each stops the daemons and children it started), so that the
# whole suite ends within half a minute, and the suites of tests that run only as another test's
# child (each skips at once when ctest runs it). A failing test shows by name in its entry's
# output; an entry whose tests all skipped is reported skipped. A suite that is not listed runs
# one entry per test; a listed name that no longer matches a suite fails its entry.

set(ZINQ_UNIT_SUITES_httpserver
    HtmlBuffer HttpServer XmlParse XmlText)
set(ZINQ_UNIT_SUITES_libqz
    Advisory Buffer ByteOrder Circuit Clock CompressionTest Condition Convert DateTime Dispatch
    Dispatchers Dpa Dpq Envelope Faults/RuLossy Fields FileTest FuzzSeeds Groups Hash Hooks
    I32Map Inbox InboxDecode InboxMonitor Interrupting IoEvents Kinds/TcpSocketTest Link
    LinkFraming LinkTest LogTest Lookup Msg MsgData MsgText Mutex ObjectIds Open OpenLibrary
    Parse PeerTest PluginTest Pool ProcessTransportTest Queues Random RecFileBatch
    RecFileCompact RuEngine RuPacket RuPeer RuRelay SessionTest Signals Sleep Socket
    SocketVector SpawnTest Status StringHash Strings Subject TcpSocket Thread Timers Trace
    TraceChild Trees/SublistTest U32Hash VoidMap)
set(ZINQ_UNIT_SUITES_libqzcm
    CmAdvisory CmControlFields CmDelivery CmHostile CmLedgerSystem CmLibrary CmListener
    CmListenerSide CmPeer CmPublisherRecords CmRelay CmRelayClient CmSend CmSenderSide
    CmSendState CmSystem CmTransport CmVocabulary)
set(ZINQ_UNIT_SUITES_libqzcmq
    CmqKill CmqReassign CmqStatus CmqTasks CmqWorld)
set(ZINQ_UNIT_SUITES_libqzsd
    TlsBinder TlsCredentials)
set(ZINQ_UNIT_SUITES_libqzft
    FtActivation FtApi FtFailures FtFields FtLibrary FtMonitor FtWire)
set(ZINQ_UNIT_SUITES_qzcache
    CacheOperations CacheProtocol CacheRecords QzcacheOnDaemon QzcacheProgram QzcacheWebPages
    QzcacheWebServer)
set(ZINQ_UNIT_SUITES_qzd
    Accumulator BorderData BorderDispatch BorderDR BorderLinks BorderLocalInterest BorderNames
    BorderPathIntake BorderPaths BorderProtocol BorderRules BorderSubscriptionCheck
    BorderSubscriptionDisplay BorderSubscriptions BorderSweep BorderTables BorderZoneExport
    ClientHoldChild ClientInit ClientLifeChild ClientListener ClientPublish CommandLine
    CommandLineChild ConfigLog DaemonInboxChild DaemonLog DaemonMessages DaemonStart
    DaemonStartChild FloodMemory GoBuffer HostStatus HostStatusChild InDaemon InDaemonChild
    Interest InterestTracker InterfaceTable LinkStateCompare LinkStateTest LocalNetworkClient
    MultiHopClient NegotiatedCompression NetSpec PgmEngine PgmPacket PgmReceiver PgmSendPairs
    PgmSource Profile ProfileReportChild Publishing QrdpErrors QrdpPacket QrdpPtp QrdpQueue
    QrdpRecv QrdpRxc QrdpSend QzdmChild QzdmGo QzdmMaps QzdmMove QzdmMoveChild ReceivePathChild
    RoutedInbox RouterFrame RoutingConfigTest ScriptedPeers ServiceLifeChild ServiceStats
    Subscriptions ThroughDaemonClient Users WebLoginChild)
set(ZINQ_UNIT_SUITES_qzdsecure
    CertHolder SecureCrypt SecureStore)
set(ZINQ_UNIT_SUITES_system
    CircuitAcrossProcesses ClientDaemon DaemonWeb PgmClient QzdmHost QzdmMoveHost)
set(ZINQ_UNIT_SUITES_xmlconf
    RoutingXml SecureXml)
