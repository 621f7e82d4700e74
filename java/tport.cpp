// Natives of transports (ZinqImplTPortC): daemon and intra-process transports, inboxes,
// listeners, sends and requests of messages given as byte arrays, and virtual circuits.
#include <cstdlib>
#include <cstring>

#include "com_quillix_zinq_ZinqImplTPortC.h"
#include "java/qzjni.h"

using qzjni::Chars;

namespace {

// The extra argument must match this word exactly, case included, for natCreate to hand out the
// intra-process transport; any other text leads to a daemon transport.
constexpr char kProcess[] = "proc";


// A message from Java's arrays for one call, destroyed at the end of the scope.
struct BuiltMsg {
    // Null until a build stores a message here, so the destructor has nothing to do when the build
    // failed before making one.
    zinqMsg msg = nullptr;
    // Runs on each way out of the scope, so callers can return early after a failed build or send
    // without destroying the message themselves.
    ~BuiltMsg()
    {
        if (msg != nullptr) zinqMsg_Destroy(msg);
    }
};

} // namespace

// Returns the transport's id as a Java int, or 0 when an argument could not be fetched or the
// library refused. The extra text picks the kind of transport; the other three are passed to the
// library only for a daemon transport.
jint Java_com_quillix_zinq_ZinqImplTPortC_natCreate(JNIEnv *env, jobject, jbyteArray jservice,
                                                   jbyteArray jnetwork, jbyteArray jdaemon,
                                                   jbyteArray jextra)
{
    Chars service(env), network(env), daemon(env), extra(env);
    // The fetches stop at the first that fails. Service, network and daemon may be absent and then
    // reach the library as null.
    if (!service.fetch(jservice) || !network.fetch(jnetwork) || !daemon.fetch(jdaemon) ||
        !extra.fetch(jextra))
        return 0;
    // Unlike the other three, this text is required: strcmp below cannot take a null pointer.
    if (extra.text() == nullptr) {
        qzjni_ThrowMemory(env);
        return 0;
    }
    // Nothing is created on this path: the result is a fixed id shared by whoever asks, which is
    // why natDestroy returns early for it.
    if (strcmp(extra.text(), kProcess) == 0) return ZINQ_ID_PROCESS_TRANSPORT;
    zinqTransport t = 0;
    return qzjni_Ok(env, zinqTransport_Create(&t, service.text(), network.text(), daemon.text())) ? static_cast<jint>(t) : 0;
}

void Java_com_quillix_zinq_ZinqImplTPortC_natDestroy(JNIEnv *env, jobject, jint handle)
{
    // The intra-process transport belongs to the library.
    if (handle == ZINQ_ID_PROCESS_TRANSPORT) return;
    // Ids travel through Java as signed ints and are cast back here, so an id with its top bit set
    // is negative in Java yet names the same transport.
    qzjni_Ok(env, zinqTransport_Destroy(static_cast<zinqTransport>(handle)));
}

// The library writes the inbox name into a stack buffer whose size it is given, and the name is
// then turned into a new Java byte array. Null is returned when no name could be made.
jbyteArray Java_com_quillix_zinq_ZinqImplTPortC_natCreateInbox(JNIEnv *env, jobject, jint handle)
{
    char inbox[QZJNI_SUBJECT_BUFFER] = {};
    if (!qzjni_Ok(env, zinqTransport_CreateInbox(static_cast<zinqTransport>(handle), inbox, sizeof inbox)))
        return nullptr;
    return qzjni_CharsToBytes(env, inbox);
}

// Three steps in a fixed order: the subject, the event record, then the event itself. A failure in
// either of the first two returns before the library has been asked for anything.
void Java_com_quillix_zinq_ZinqImplTPortC_natCreateListener(JNIEnv *env, jobject, jint handle,
                                                           jobject listener, jint qHandle,
                                                           jbyteArray jsubject)
{
    char subject[QZJNI_SUBJECT_BUFFER];
    if (!qzjni_FetchSubject(env, jsubject, subject)) return;
    // The record has to exist before the event, because the event is created with it as the
    // argument that goes with _listenCallback.
    qzjniEventData *record = qzjni_NewEventRecord(env, listener, QZJNI_LISTENER);
    if (record == nullptr) return;
    zinqEvent id = 0;
    const zinq_status s = zinqEvent_CreateListener(&id, static_cast<zinqQueue>(qHandle), _listenCallback,
                                                   static_cast<zinqTransport>(handle), subject, record);
    // The status is not judged here: the helper gets it together with the record and the id, so
    // success and failure both end in this one call.
    qzjni_EventCreated(env, listener, record, s, id);
}

// The transport and queue ids from Java are not needed, since the helper hands the lambda the id
// of the event to destroy. _destroyListener goes along as the callback of the destruction.
void Java_com_quillix_zinq_ZinqImplTPortC_natDestroyListener(JNIEnv *env, jobject, jint,
                                                            jobject listener, jint)
{
    qzjni_DestroyEventObject(env, listener, QZJNI_LISTENER,
                             [](zinq_u32 id) { return zinqEvent_DestroyEx(id, _destroyListener); });
}

// The lengths Java passes beside the arrays are not used: the arrays say how long they are.
void Java_com_quillix_zinq_ZinqImplTPortC_natSend(JNIEnv *env, jobject, jint handle,
                                                 jbyteArray jMsgBytes, jint, jbyteArray jSendSubject,
                                                 jbyteArray jReplySubject)
{
    // Declared before the build so that the message is destroyed on both the failing and the
    // normal way out.
    BuiltMsg m;
    if (qzjni_BuildMessage(env, &m.msg, nullptr, jMsgBytes, jSendSubject, jReplySubject) != QZJNI_OK)
        return;
    qzjni_Ok(env, zinqTransport_Send(static_cast<zinqTransport>(handle), m.msg));
}

// Sends a request and waits up to jTimeout for its answer. Null means either that no reply came in
// time, with no error raised, or that a step failed.
jobject Java_com_quillix_zinq_ZinqImplTPortC_natSendRequest(JNIEnv *env, jobject, jint handle,
                                                           jbyteArray jMsgBytes, jint,
                                                           jbyteArray jSendSubject, jdouble jTimeout)
{
    zinqMsg reply = nullptr;
    // Declared outside the block below, as the status is judged only after the request message has
    // been destroyed.
    zinq_status s;
    {
        BuiltMsg request;
        // The null in last place is the reply subject: Java gives none for a request.
        if (qzjni_BuildMessage(env, &request.msg, nullptr, jMsgBytes, jSendSubject, nullptr) != QZJNI_OK)
            return nullptr;
        s = zinqTransport_SendRequest(static_cast<zinqTransport>(handle), request.msg, &reply, jTimeout);
    }
    // No reply within the time is no failure.
    if (s == ZINQ_TIMEOUT || !qzjni_Ok(env, s) || reply == nullptr) return nullptr;
    // Stays null if no Java object can be made. The reply is destroyed in either case, since this
    // function holds it from the moment the library returned it.
    jobject answer = nullptr;
    qzjni_CreateMsgObject(env, reply, &answer, 0);
    zinqMsg_Destroy(reply);
    return answer;
}

void Java_com_quillix_zinq_ZinqImplTPortC_natSetDescription(JNIEnv *env, jobject, jint handle,
                                                           jbyteArray jDescription)
{
    // A null description is quietly ignored and leaves the transport as it was; the library is not
    // called.
    if (jDescription == nullptr) return;
    Chars description(env);
    if (!description.fetch(jDescription)) return;
    qzjni_Ok(env, zinqTransport_SetDescription(static_cast<zinqTransport>(handle), description.text()));
}

void Java_com_quillix_zinq_ZinqImplTPortC_natRequestReliability(JNIEnv *env, jobject, jint handle,
                                                               jdouble jReliability)
{
    qzjni_Ok(env, zinqTransport_RequestReliability(static_cast<zinqTransport>(handle), jReliability));
}

void Java_com_quillix_zinq_ZinqImplTPortC_natSetBatchMode(JNIEnv *env, jobject, jint handle, jint jMode)
{
    qzjni_Ok(env, zinqTransport_SetBatchMode(static_cast<zinqTransport>(handle),
                                       static_cast<zinqTransportBatchMode>(jMode)));
}

// Returns the new circuit's id, or 0 on failure. The circuit is itself a transport, so its id is
// used with the same natives as other transport ids.
jint Java_com_quillix_zinq_ZinqImplTPortC_natCreateConnectVc(JNIEnv *env, jobject,
                                                            jbyteArray jConnectSubject, jint handle)
{
    Chars subject(env);
    if (!subject.fetch(jConnectSubject)) return 0;
    if (subject.text() == nullptr) {
        qzjni_ThrowMemory(env);
        return 0;
    }
    zinqTransport circuit = 0;
    if (!qzjni_Ok(env, zinqTransport_CreateConnectVc(&circuit, subject.text(), static_cast<zinqTransport>(handle))))
        return 0;
    return static_cast<jint>(circuit);
}

// Two results, the circuit and the subject to connect to, have to come back from one native call,
// so they are packed into a single byte array. Null is returned on failure.
jbyteArray Java_com_quillix_zinq_ZinqImplTPortC_natCreateAcceptVc(JNIEnv *env, jobject, jint handle)
{
    zinqTransport circuit = 0;
    const char *subject = nullptr;
    if (!qzjni_Ok(env, zinqTransport_CreateAcceptVc(&circuit, &subject, static_cast<zinqTransport>(handle))))
        return nullptr;
    // The circuit's id big-endian, then its connect subject without NUL.
    const auto length = static_cast<jsize>(strlen(subject));
    // Four bytes for the id come first: a subject of 20 characters gives an array of 24 bytes.
    jbyteArray out = env->NewByteArray(4 + length);
    if (out == nullptr) {
        // Java never learns of the circuit: it goes again.
        zinqTransport_Destroy(circuit);
        // The failed allocation may have left its own exception pending, and most JNI calls are
        // not allowed until it is cleared.
        if (env->ExceptionCheck()) env->ExceptionClear();
        qzjni_ThrowMemory(env);
        return nullptr;
    }
    // Each cast keeps the low eight bits of the shifted id: 0x00012345 becomes 0x00, 0x01, 0x23,
    // 0x45. Java bytes are signed, so a reader has to mask each with 0xFF before joining them.
    const jbyte id[4] = {static_cast<jbyte>(circuit >> 24), static_cast<jbyte>(circuit >> 16),
                         static_cast<jbyte>(circuit >> 8), static_cast<jbyte>(circuit)};
    env->SetByteArrayRegion(out, 0, 4, id);
    env->SetByteArrayRegion(out, 4, length, reinterpret_cast<const jbyte *>(subject));
    return out;
}

// The handle is a circuit's id, as returned by natCreateConnectVc or packed into the first four
// bytes by natCreateAcceptVc.
void Java_com_quillix_zinq_ZinqImplTPortC_natWaitForVcConnection(JNIEnv *env, jobject, jint handle,
                                                                jdouble jTimeout)
{
    qzjni_Ok(env, zinqTransport_WaitForVcConnection(static_cast<zinqTransport>(handle), jTimeout));
}
