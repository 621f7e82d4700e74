package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqMsg;

/**
 * The layer's start-up in a VM of its own, over the class tree the test gives it: the case
 * named on the command line says what that tree lacks.
 */
public final class StartupTest {
    public static void main(String[] args) {
        Check.loadNatives();
        new Cases()
            .add("complete", () -> {
                Check.eq(0, Zinq.zinq_InitializeNative(), "first start");
                Check.eq(0, Zinq.zinq_InitializeNative(), "a second start changes nothing");
            })
            .add("missingEvent", () -> Check.raises(NoClassDefFoundError.class,
                    "A class is missing in the environment. Check your classpath.",
                    Zinq::zinq_InitializeNative, "without ZinqEvent"))
            .add("exceptionWithoutIntConstructor", () -> Check.raises(ClassFormatError.class,
                    "A method can't be found.", Zinq::zinq_InitializeNative,
                    "ZinqException without (int)"))
            .add("missingVectorListener", () -> Check.eq(0, Zinq.zinq_InitializeNative(),
                    "without ZinqVectorListener"))
            .add("nativeBeforeStart", () -> {
                // No zinq_InitializeNative: the first native that needs the tables starts them.
                long m = ZinqMsg.zinqMsg_Create();
                Check.status(27, () -> ZinqMsg.zinqMsg_AddI32(m, null, 0, 5, (short) 7, null),
                        "an unnamed field with an id");
                Check.status(42, () -> new ZinqMsg().zinqMsg_GetEvent(m), "a created message");
                ZinqMsg.zinqMsg_Destroy(m, null);
                Check.eq(0, Zinq.zinq_InitializeNative(), "the explicit start afterwards");
            })
            .run(args);
    }
}
